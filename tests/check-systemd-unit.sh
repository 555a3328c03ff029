#!/usr/bin/env bash
# Checks the systemd unit with systemd itself: the unit as installed, with
# ExecStart pointing at the binary under test. Then the settings that keep
# what the service's children write to their standard output (the
# service's journal stream) from passing for the service's own events,
# which are journal entries under the identifier qzHelperService: a leading
# "<N>" on the stream is text, not a priority, and the stream's lines have
# an identifier of their own.
#   check-systemd-unit.sh UNIT_FILE SERVICE_BINARY
set -euo pipefail
unit=$1
binary=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$dir/$(basename "$unit")"
systemd-analyze verify "$dir/$(basename "$unit")"
echo "systemd-analyze verify: $(basename "$unit") is valid"

# The last assignment of a [Service] setting wins, as systemd reads it.
setting() { sed -n "/^\[Service\]/,/^\[/s/^$1=//p" "$unit" | tail -n 1; }
failed=0
[[ $(setting SyslogLevelPrefix) == no ]] || { echo "SyslogLevelPrefix is not no"; failed=1; }
identifier=$(setting SyslogIdentifier)
[[ -n $identifier && $identifier != qzHelperService ]] ||
  { echo "SyslogIdentifier is '$identifier': the stream needs an identifier other than the events'"; failed=1; }
((failed == 0)) || exit 1
echo "the stream's lines: identifier $identifier, a leading <N> is text"
