#!/usr/bin/env bash
# The Windows build's start against its floor, under Wine: POST /start to
# its reply (the child launched) against the same file hashed with BCrypt
# in 64 KiB reads and then started with CreateProcessW, the two alternating
# (bench/start_bench_win32.cpp), for the permitted program of the shipped
# build (the demo program, about 300 KiB) and for 16 KiB + 100 MiB (a build
# of its own permits it). Prints figures; asserts nothing. Wine is a
# stand-in: its process creation starts a Wine process, which costs far more
# than on Windows, and both sides pay it.
#
#   bench/start-windows.sh [rounds]   (as root, after cmake --build --preset windows)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

rounds=${1:-20}
[[ $(id -u) == 0 ]] || { echo "start-windows: run as root (the service gets a network namespace of its own)" >&2; exit 1; }
[[ -f build/windows/CMakeCache.txt ]] ||
  { echo "start-windows: configure the windows preset first (cmake --preset windows)" >&2; exit 1; }
cmake --build --preset windows --target qz-helper-service demo-child qz-start-bench-win32 >/dev/null

source bench/common.sh
bench_scratch start-windows
export QZ_TARGET=windows QZ_WINE_TEMPLATE=/tmp/qz-wineprefix-template
group_open=""
close_group() {
  [[ -z $group_open ]] || tests/port-group.sh close "$work/group" -- tests/blackbox/service-ctl.sh stop "$work/service" >/dev/null || true
  group_open=""
  bench_cleanup
}
trap close_group EXIT

# bench_start SERVICE_EXE PROGRAM LABEL: one row.
bench_start() {
  local program_win
  export WINEPREFIX=$work/prefix QZ_WINE_LOG=$work/wine.log QZ_SERVICE_EXE=$1
  group_open=1
  tests/port-group.sh open "$work/group" -- tests/blackbox/service-ctl.sh start "$work/service" >/dev/null
  program_win=$(source tests/wine/wine-env.sh && wine_winpath "$2")
  read -r took floor times failed < <(tests/port-group.sh run "$work/group" -- bash -c \
    'source tests/wine/wine-env.sh && wine_tool "$@"' _ build/windows/qz-start-bench-win32.exe "$program_win" "$rounds")
  tests/port-group.sh close "$work/group" -- tests/blackbox/service-ctl.sh stop "$work/service" >/dev/null
  group_open=""
  printf '%-28s %12s %17s %8s\n' "$3" "$took" "$floor" "$times"
  ((failed == 0)) || echo "start-windows: $failed starts failed" >&2
}

printf '%-28s %12s %17s %8s\n' start "service ms" "hash+create ms" ratio
bench_start "$PWD/build/windows/qz-helper-service.exe" "$PWD/build/windows/demo-child.exe" \
  "demo ($(($(stat -c %s build/windows/demo-child.exe) / 1024)) KiB)"

# The same program with 100 MiB after it, permitted by a build of its own.
cp build/windows/demo-child.exe "$work/large.exe"
head -c 100M /dev/urandom >>"$work/large.exe"
cmake --preset windows -B build/bench-start-windows \
  "-DALLOWED_DIGEST=$(sha256sum "$work/large.exe" | cut -d' ' -f1)" -DQZ_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench-start-windows --target qz-helper-service >/dev/null
bench_start "$PWD/build/bench-start-windows/qz-helper-service.exe" "$work/large.exe" "demo + 100 MiB"
