# Front door: `make test` builds and runs every test from a fresh clone,
# `make demo` runs the main job on the bundled sample tree.
BUILD   ?= build
ASAN    ?= build-asan
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake

.PHONY: all build test test-plain test-sanitize demo clean fuzz fuzz-ci

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The whole suite, then the same suite under AddressSanitizer and UBSan.
test: test-plain test-sanitize

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVAULT_SANITIZE=ON -DVAULT_BENCH=OFF

test-sanitize: $(ASAN)/CMakeCache.txt
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

demo: build
	bash demo/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN)

# Benchmarks: unvault and vaultgen figures beside cp, dd and the cipher's
# in-memory speed, on inputs generated in the Release build dir.
BENCH_BUILD ?= build-bench

.PHONY: bench

$(BENCH_BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

bench: $(BENCH_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target benchsuite
	bash bench/run.sh $(BENCH_BUILD)

# Fuzzing with libFuzzer in its own clang tree: `make fuzz` runs each fuzzer
# for FUZZ_SECONDS (default 300), `make fuzz-ci` for 45 s each; either fails
# when a fuzzer finds a crash, a leak or a failed check.
fuzz fuzz-ci:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -G Ninja -DVAULT_FUZZ=ON \
	  -DVAULT_BENCH=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS) --target fuzzers
	bash fuzz/run.sh build-fuzz $(if $(filter fuzz-ci,$@),45,$(or $(FUZZ_SECONDS),300))
