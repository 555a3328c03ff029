#!/usr/bin/env bash
# Builds the project under build/:
#   build/demo      the demo program (its digest is what the builds permit)
#   build/native    the Linux service, supervisor and test suites
#   build/asan      the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   build/win-demo  the demo program for Windows
#   build/win       the Windows service (.exe, static)
#
#   scripts/build.sh [native] [asan] [windows]     (default: all three)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

targets=("$@")
((${#targets[@]} > 0)) || targets=(native asan windows)
jobs=$(nproc)

digest_of() { sha256sum "$1" | cut -c1-64; }

configure_and_build() {  # DIR, then cmake arguments
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "build: $dir" >&2
  # Quiet when all is well; the whole log when it is not.
  ninja -C "$dir" -j "$jobs" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; return 1; }
}

build_demo_linux() {
  cmake -S tools/demo_child -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/demo >/dev/null
}

for target in "${targets[@]}"; do
  case $target in
    native)
      build_demo_linux
      configure_and_build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DALLOWED_DIGEST="$(digest_of build/demo/demo-child)"
      ;;
    asan)
      build_demo_linux
      configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON \
        -DALLOWED_DIGEST="$(digest_of build/demo/demo-child)"
      ;;
    windows)
      scripts/build-nghttp2-mingw.sh build/deps/nghttp2-mingw
      cmake -S tools/demo_child -B build/win-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
      ninja -C build/win-demo >/dev/null
      configure_and_build build/win -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DNGHTTP2_ROOT="$PWD/build/deps/nghttp2-mingw" -DQZ_BUILD_TESTS=OFF \
        -DALLOWED_DIGEST="$(digest_of build/win-demo/demo-child.exe)"
      ;;
    *)
      echo "build: unknown target '$target' (native, asan, windows)" >&2
      exit 2
      ;;
  esac
done
