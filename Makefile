# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
DEMO_DIR := build/demo
FUZZ_DIR := build/fuzzers
# Seconds each fuzz target runs in `make test`; `make fuzz FUZZ_SECONDS=600` for a longer run.
FUZZ_SECONDS ?= 5

.PHONY: deps run run-core test build-release build-test build-demo build-fuzz fuzz fuzz-check bench bench-table clean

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

$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIRNEL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

# The fuzz targets only: the rest of the tree is not built with clang.
build-fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS over its seeds (a few seconds in `make test`).
fuzz-check: build-fuzz
	scripts/run-fuzzers -t $(FUZZ_SECONDS) -j $(JOBS) $(FUZZ_DIR)

fuzz: FUZZ_SECONDS = 600
fuzz: fuzz-check

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz-check

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The side-by-side table (several minutes): the built core, the test node and the peers as
# child processes. BENCH_ARGS passes options on, e.g. BENCH_ARGS="--runs 3".
bench-table: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tovan-client-windows tovan-client-windows-testca \
	  tovan-test-node tovan-bench tovan-bench-http-proxy tovan-bench-udp-relay tovan-bench-floor
	python3 bench/bench_table.py --build $(RELEASE_DIR) $(BENCH_ARGS)

clean:
	rm -rf build
