# The commands a newcomer runs. Everything else goes through CMake.
JOBS ?= 2

.PHONY: test demo deps build build-asan clean format

test: deps
	$(MAKE) build build-asan
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 300

# Tavrin's main job end to end against a throwaway FTPS server on loopback.
demo:
	scripts/demo

deps:
	scripts/install-deps

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# The same suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-asan
