# Thin wrapper over CMake. `make run` lists the shapes of a sample group;
# `make test` builds and runs every test, then again under AddressSanitizer
# with UndefinedBehaviorSanitizer, then the threaded suites under ThreadSanitizer,
# then a short fuzzing run of the loader.

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
WERROR    := $(if $(CI),ON,OFF)
CMAKE_OPTS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=$(WERROR)
CTEST_OPTS = --output-on-failure -j $(JOBS)

.PHONY: all deps build build-asan build-tsan run test test-plain test-asan test-tsan test-fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_OPTS)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan $(CMAKE_OPTS) -DKV_SANITIZE=address,undefined -DKV_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_OPTS) -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)

# brindle ends with status 1 when it has listed the group: that is success.
run: build
	@build/tools/brindle/brindle samples/village.ig; rc=$$?; [ $$rc -eq 1 ] || exit $$rc

test-plain: build
	cd build && ctest $(CTEST_OPTS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_OPTS)

# ThreadSanitizer over the suites that start threads.
TSAN_TESTS ?= Thread|Lock|Log|Displayer|Command|Timer|Process|IgkitDiff

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_OPTS) -R '$(TSAN_TESTS)'

# A short libFuzzer run of the loader (clang), on the seed corpus and samples.
test-fuzz: deps
	bash scripts/fuzz-smoke.sh

test: test-plain test-asan test-tsan test-fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
