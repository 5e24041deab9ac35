# The commands a newcomer runs. Everything else goes through CMake.
JOBS ?= 2

.PHONY: test demo deps build build-asan package windows windows-package windows-gui clean format

test: deps
	$(MAKE) build build-asan
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 300
	scripts/test-package build
	$(MAKE) windows-package

# Tavrin's main job end to end against a throwaway FTPS server on loopback.
demo:
	scripts/demo

deps:
	scripts/install-deps

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# The Debian package of the build, build/package/tavrin_<version>_<arch>.deb,
# checked by lintian. `make test` also installs it, tries it and purges it
# (scripts/test-package).
package: build
	scripts/package-debian build

# The same suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

# tavrin.exe cross-built with MinGW-w64 and tested under Wine: the Windows
# platform layer, then the program against the real servers (whose test
# program comes from the Linux build). The libraries it links are built once
# into a cache outside the tree (scripts/build-windows-deps).
windows: build
	scripts/build-windows-deps
	cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTAVRIN_WINDOWS_PREFIX="$$(scripts/build-windows-deps --print-prefix)"
	cmake --build build-windows -j $(JOBS)
	ctest --test-dir build-windows --output-on-failure --timeout 300
	TAVRIN_WINDOWS_EXE="$(CURDIR)/build-windows/src/tavrin.exe" build/tests/windows_e2e_tests

# The zip and the installer of the Windows build, each checked under Wine.
windows-package: windows
	scripts/package-windows

# The Windows build with its window: Qt cross-built once into the cache
# (scripts/build-windows-qt, some ten minutes on two cores), the program
# with the window's module, the zip and installer with both, and the window
# run under Wine on a virtual X server, an upload to a local ProFTPD
# included, with pictures in
# build-windows-gui/screenshots. Not part of `make test`, for its time.
windows-gui: build
	scripts/build-windows-deps
	scripts/build-windows-qt
	cmake -S . -B build-windows-gui -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF \
	  -DTAVRIN_WINDOWS_PREFIX="$$(scripts/build-windows-deps --print-prefix)" \
	  -DTAVRIN_WINDOWS_QT_PREFIX="$$(scripts/build-windows-qt --print-prefix)"
	cmake --build build-windows-gui -j $(JOBS)
	scripts/package-windows build-windows-gui
	tests/windows/window-under-wine.sh build-windows-gui/package/Tavrin/bin/tavrin.exe \
	  build-windows-gui/screenshots

format:
	find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-asan build-windows build-windows-gui
