#!/usr/bin/env bash
# Sets up a Debian machine and runs every test, one CMake workflow per
# build (configure, build, test; see CMakePresets.json):
#   native   unit tests, the black-box suites against the Linux service
#            under qz-supervise, the systemd unit, the .deb (installed into
#            a throw-away root and purged again); then it makes the .deb;
#   asan     the same but the .deb, with AddressSanitizer and
#            UndefinedBehaviorSanitizer;
#   tsan     the same but the .deb, with ThreadSanitizer;
#   windows  the unit tests under Wine, the black-box suites against the
#            Windows service under Wine's service control manager, and the
#            MSI (installed and uninstalled under Wine);
#   fuzz     every library under clang's thread-safety analysis (findings
#            are errors), then each libFuzzer target (the start-body
#            decoder, the HTTP/1 core and the HTTP/2 session) for a
#            minute, with AddressSanitizer and UndefinedBehaviorSanitizer.
# Stops at the first failing workflow; the output ends with CTest's own
# summary, and the exit status is non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup-debian.sh
for preset in native asan tsan windows fuzz; do
  echo "=== workflow $preset" >&2
  cmake --workflow --preset "$preset"
done
