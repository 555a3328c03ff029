#!/usr/bin/env bash
# Runs the black-box suite against a Linux build of the service, started
# the way it runs for real: under a notify-socket service manager (the
# bundled qz-supervise), stopped with SIGTERM.
#
#   scripts/blackbox-linux.sh BUILD_DIR [gtest arguments...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=$(realpath "$1")
shift
state=$(mktemp -d /tmp/qz-blackbox.XXXXXX)
trap 'rm -rf "$state"' EXIT

export QZ_TARGET=linux
export QZ_DEMO_CHILD
QZ_DEMO_CHILD=$(realpath build/demo/demo-child)
export QZ_START_COMMAND="'$build/tools/supervisor/qz-supervise' '$build/qz-helper-service' \
>>'$state/supervisor.log' 2>&1 & echo \$! >'$state/supervisor.pid'"
export QZ_STOP_COMMAND="kill -TERM \$(cat '$state/supervisor.pid')"

"$build/tests/qz_blackbox_tests" "$@"
