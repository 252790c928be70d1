# The two entry points: `make run` and `make test`. Everything else is detail.
.PHONY: run build test deps test-deps bench format clean fuzz-build fuzz-ci fuzz

JOBS ?= $(shell nproc)
# Empty: the service listens on NOVEN_ADDR when set, else on its default.
ADDR ?=

# The page's browser modules come from npm; make run serves them.
deps:
	./scripts/install-deps
	./scripts/install-web

# The tests also drive Debian's Chromium.
test-deps:
	NOVEN_TEST_PACKAGES=1 ./scripts/install-deps
	./scripts/install-web

# An optimised build of the service.
build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOVEN_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Builds and starts the service from the repository root, where prompts/ lives.
run: build
	./build/release/noven $(if $(ADDR),-addr $(ADDR))

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: test-deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOVEN_SANITIZE=ON -DNOVEN_WERROR=ON
	cmake --build build/test -j $(JOBS)
# The release binary that the image check (ctest's check_image) puts in
# its Debian root, built here so that no compile competes with the
# timed tests.
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOVEN_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target noven
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz-ci

# The fuzz targets, built by clang with libFuzzer, ASan and UBSan. clang 19
# is the oldest Debian 12 clang whose C++23 mode works with libstdc++ 12.
FUZZ_CLANG ?= 19
fuzz-build:
	NOVEN_EXTRA_PACKAGES="clang-$(FUZZ_CLANG) libclang-rt-$(FUZZ_CLANG)-dev" ./scripts/install-deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_COMPILER=clang++-$(FUZZ_CLANG) \
	  -DNOVEN_FUZZ=ON -DNOVEN_TESTS=OFF -DNOVEN_WERROR=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzzers

# Each target briefly on its seed corpus, one after another.
fuzz-ci: fuzz-build
	./tests/fuzz/run 20

# The long run: FUZZ_SECONDS per target, two targets at a time.
FUZZ_SECONDS ?= 600
fuzz: fuzz-build
	NOVEN_FUZZ_PARALLEL=2 ./tests/fuzz/run $(FUZZ_SECONDS)

bench: deps
	./bench/run-all

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build
