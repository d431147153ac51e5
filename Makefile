# Front door. On a Debian machine each target first installs what it needs
# and the machine lacks (scripts/deps.sh; as root, else it prints the
# apt-get line to run). `make demo` runs the main job on the bundled sample
# tree, `make test` builds and runs every test.
BUILD   ?= build
ASAN    ?= build-asan
TSAN    ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD  ?= build-fuzz
PACKAGE_BUILD ?= build-package
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
PREFIX  ?= /usr/local
DEPS     = bash scripts/deps.sh

.PHONY: all build test test-plain test-sanitize test-thread test-package demo install \
        package bench fuzz fuzz-ci clean

all: build

# $(call configure,DIR,PRESET[,CMAKE ARGUMENTS]): configures DIR from the
# preset unless it already holds a generated tree. What a configure that
# failed left behind (a cache without build.ninja) is started afresh, so a
# target run again after the missing package is installed just works.
define configure
	@if [ ! -f $(1)/build.ninja ]; then \
	  rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles && \
	  $(CMAKE) --preset $(2) -B $(1) $(3); \
	fi
endef

# The programs, the aes plug-in and the man pages; a tree configured for
# the tests builds those too.
build:
	@$(DEPS) build
	$(call configure,$(BUILD),plain,-DBUILD_TESTING=OFF)
	$(CMAKE) --build $(BUILD) -j $(JOBS)

demo:
	@$(DEPS) demo
	$(call configure,$(BUILD),plain,-DBUILD_TESTING=OFF)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	bash demo/run.sh $(BUILD)

# The whole suite, then the same suite under AddressSanitizer and UBSan.
test: test-plain test-sanitize

test-plain:
	@$(DEPS) test
	$(call configure,$(BUILD),plain)
	@grep -q '^BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  $(CMAKE) -S . -B $(BUILD) -DBUILD_TESTING=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(DEPS) test
	$(call configure,$(ASAN),sanitize)
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The restores of the suite (in process, through unvault, the faults and
# attacks: the tests labelled "restore") under ThreadSanitizer: the
# parallel restore's threads share nothing unsynchronised.
test-thread:
	@$(DEPS) test
	$(call configure,$(TSAN),tsan)
	$(CMAKE) --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ctest --output-on-failure -j $(JOBS) -L '^restore$$'

# The programs, plug-in, header, pkg-config file and man pages under
# PREFIX (default /usr/local), below DESTDIR when it is set.
install:
	@$(DEPS) install
	$(call configure,$(BUILD),plain,-DBUILD_TESTING=OFF)
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD)

# A .deb of the same files under /usr, built by CPack in its own tree.
package:
	@$(DEPS) package
	$(call configure,$(PACKAGE_BUILD),package)
	$(CMAKE) --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The package unpacked into a scratch root and used from there.
test-package: package
	bash tests/package/run.sh $(PACKAGE_BUILD)

# Benchmarks: unvault and vaultgen figures beside cp, dd and the cipher's
# in-memory speed, on inputs generated in the Release build dir.
bench:
	@$(DEPS) bench
	$(call configure,$(BENCH_BUILD),bench)
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target benchsuite
	bash bench/run.sh $(BENCH_BUILD)

# Fuzzing with libFuzzer in its own clang tree: `make fuzz` runs each fuzzer
# for FUZZ_SECONDS (default 300), `make fuzz-ci` for 45 s each; either fails
# when a fuzzer finds a crash, a leak or a failed check.
fuzz fuzz-ci:
	@$(DEPS) fuzz
	$(call configure,$(FUZZ_BUILD),fuzz)
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash fuzz/run.sh $(FUZZ_BUILD) $(if $(filter fuzz-ci,$@),45,$(or $(FUZZ_SECONDS),300))

# Every build tree the targets above make.
clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(BENCH_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
