# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
DEMO_DIR := build/demo

.PHONY: deps run run-core test build-release build-test build-demo bench fuzz clean
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 5

deps:
	@scripts/install-deps

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(TEST_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIRNEL_SANITIZE=ON

build-release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

# A release build made for the local demo service: the window's service address is the demo's port.
$(DEMO_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEMO_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build-demo: deps $(DEMO_DIR)/build.ninja
	cmake --build $(DEMO_DIR) -j $(JOBS) --target tovan-client-windows tirnel tirnel-demo tirnel-windows-tools tovan-test-node tirnel-demo-x11

# The whole client against the local demo service and its nodes; Ctrl+C stops everything.
run: build-demo
	@tools/demo/run_demo.py $(DEMO_DIR)

# The core alone, on SOCKS5 127.0.0.1:1080.
run-core: build-release
	@echo "Point an application at SOCKS5 127.0.0.1:1080 (for example: curl --socks5-hostname 127.0.0.1:1080 http://example.com/); Ctrl+C stops the core."
	$(RELEASE_DIR)/core/cmd/tovan-client-windows -config core/config.example.json

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SECONDS)

# The DNS codec under libFuzzer, a small clang build of its own; new inputs go to build/fuzz/corpus.
$(FUZZ_DIR)/build.ninja: core/fakedns/fuzz/CMakeLists.txt
	CC=clang-14 CXX=clang++-14 cmake -S core/fakedns/fuzz -B $(FUZZ_DIR) -G Ninja

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/dns_message_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	  $(FUZZ_DIR)/corpus core/fakedns/fuzz_corpus

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
