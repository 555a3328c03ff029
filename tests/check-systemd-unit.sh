#!/usr/bin/env bash
# Checks the systemd unit with systemd itself: the unit as installed, with
# ExecStart pointing at the binary under test.
#   check-systemd-unit.sh UNIT_FILE SERVICE_BINARY
set -euo pipefail
unit=$1
binary=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$dir/$(basename "$unit")"
systemd-analyze verify "$dir/$(basename "$unit")"
echo "systemd-analyze verify: $(basename "$unit") is valid"
