# The two entry points: `make run` and `make test`. Everything else is detail.
.PHONY: run build test deps bench format clean

JOBS ?= $(shell nproc)
ADDR ?= 0.0.0.0:8083

deps:
	./scripts/install-deps

# An optimised build of the service.
build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOVEN_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Builds and starts the service from the repository root, where prompts/ lives.
run: build
	./build/release/noven -addr $(ADDR)

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOVEN_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	./bench/run-all

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build
