# Two commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# No reruns: a test that fails once has a fault to fix (a race or a timing
# assumption), not a retry to hide it behind.
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
# CI keeps line tables only (file and line in backtraces): full debug
# information roughly doubles the compile time of the heaviest files. A local
# build keeps -g for the debugger.
ifeq ($(CI),true)
CONFIGURE_ARGS ?= -DMORVANE_DEBUG_INFO=-g1
endif

.PHONY: all deps build run test test-unit test-asan bench fuzz clean

all: build

deps:
	@bash scripts/setup-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-server $(BUILD)

# The whole suite; under CI the unit tests also run with ASan and UBSan.
test: build
	cd $(BUILD) && ctest $(CTEST_ARGS)
	@if [ "$${CI:-}" = "true" ]; then $(MAKE) --no-print-directory test-asan; fi

# The unit tests under ASan and UBSan (the end-to-end tests are not built).
test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVANE_SANITIZE=ON -DMORVANE_BUILD_BENCH=OFF -DMORVANE_BUILD_E2E=OFF -DMORVANE_DEBUG_INFO=-g1
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest $(CTEST_ARGS) -E '^E2e'

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash scripts/run-benchmarks $(BUILD)

# Every fuzz harness as a libFuzzer program (clang), each run FUZZ_SECONDS;
# then the brain caches' random differential against SQLite over new seeds
# for FUZZ_SECONDS (MORVANE_CACHE_DIFF_STEPS steps each).
fuzz: $(BUILD)/build.ninja
	@bash scripts/setup-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVANE_FUZZ=ON -DMORVANE_BUILD_BENCH=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	@bash scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)
	cmake --build $(BUILD) -j $(JOBS) --target mcp_tests
	@bash scripts/run-cache-differential $(BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
