#!/usr/bin/env bash
# Runs the black-box suite against the Windows build, installed and run as a
# real service under Wine's service control manager: each test suite starts
# it with `sc start` and ends it with `sc stop`.
#
#   scripts/blackbox-wine.sh [gtest arguments...]
#
# Expects scripts/build.sh native windows to have run (the suite itself is a
# Linux program and talks to the service over loopback).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

: "${WINEPREFIX:=/tmp/qz-wineprefix}"
source scripts/wine-env.sh
wine_up
trap wine_down EXIT

service_exe=$(wine_winpath build/win/qz-helper-service.exe)
# A registration left by an earlier run may point at another build.
wine sc delete qzHelperService </dev/null >>"$QZ_WINE_LOG" 2>&1 || true
wine sc create qzHelperService binPath= "$service_exe" </dev/null >>"$QZ_WINE_LOG" 2>&1

export QZ_TARGET=windows
export QZ_SERVICE_EXE_LOCAL
QZ_SERVICE_EXE_LOCAL=$(realpath build/win/qz-helper-service.exe)
export QZ_ALLOWED_DIGEST
QZ_ALLOWED_DIGEST=$(sha256sum build/win-demo/demo-child.exe | cut -c1-64)
export QZ_DEMO_CHILD QZ_DEMO_CHILD_LOCAL
QZ_DEMO_CHILD_LOCAL=$(realpath build/win-demo/demo-child.exe)
QZ_DEMO_CHILD=$(wine_winpath "$QZ_DEMO_CHILD_LOCAL")
export QZ_START_COMMAND="wine sc start qzHelperService </dev/null >>'$QZ_WINE_LOG' 2>&1"
# The stop control ends the process at once, without a final status report,
# so sc cannot confirm the stop and exits non-zero: the fixture checks the
# port instead.
export QZ_STOP_COMMAND="wine sc stop qzHelperService </dev/null >>'$QZ_WINE_LOG' 2>&1 || true"

build/native/tests/qz_blackbox_tests "$@"
