# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: deps run test build-release build-test bench bench-table fuzz clean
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

run: build-release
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

# The side-by-side table (several minutes): the built core, the test node and the peers as
# child processes. BENCH_ARGS passes options on, e.g. BENCH_ARGS="--runs 3".
bench-table: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tovan-client-windows tovan-test-node tovan-bench
	python3 bench/bench_table.py --build $(RELEASE_DIR) $(BENCH_ARGS)

clean:
	rm -rf build
