#!/usr/bin/env bash
# Sets up a Debian machine and runs every test, one build after another
# (each configured, built and tested as its CMake workflow preset does; see
# CMakePresets.json):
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
#            decoder, the HTTP/1 core, the HTTP/2 session and the reader of
#            subordinate uid ranges) for a minute, with AddressSanitizer and
#            UndefinedBehaviorSanitizer.
# The black-box program and the soak driver are Linux programs that need
# none of the service's code: the native build makes them, and the
# sanitizer and Windows builds use those (QZ_BLACKBOX_PROGRAMS).
#
# Stops at the first failing step, and the exit status is then non-zero.
# Each step's wall time is printed as it ends, and all of them in a table
# at the end, so that a slow part shows at once.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

timings=()
began=$SECONDS

report() {
  local status=$?
  echo >&2
  echo "=== wall time of each step" >&2
  local timing
  for timing in "${timings[@]}"; do printf '%-20s %5s s\n' "${timing% *}" "${timing##* }" >&2; done
  printf '%-20s %5s s%s\n' total $((SECONDS - began)) "$( ((status == 0)) || echo ', stopped by a failure')" >&2
}
trap report EXIT

# step NAME COMMAND...: runs COMMAND as step NAME and records its wall time.
step() {
  local name=$1 since=$SECONDS
  shift
  echo "=== $name" >&2
  "$@"
  timings+=("$name $((SECONDS - since))")
  echo "=== $name: $((SECONDS - since)) s" >&2
}

# workflow PRESET [CONFIGURE OPTION...]: configure, build, test (and
# package, where the preset packages) as `cmake --workflow --preset PRESET`
# would, one timed step each.
workflow() {
  local preset=$1
  shift
  step "$preset configure" cmake --preset "$preset" "$@"
  step "$preset build" cmake --build --preset "$preset"
  step "$preset test" ctest --preset "$preset"
  if [[ $preset == native ]]; then step "$preset package" cpack --preset "$preset"; fi
}

step setup scripts/setup-debian.sh
blackbox=$PWD/build/native
workflow native
workflow asan -DQZ_BLACKBOX_PROGRAMS="$blackbox"
workflow tsan -DQZ_BLACKBOX_PROGRAMS="$blackbox"
workflow windows -DQZ_BLACKBOX_PROGRAMS="$blackbox"
workflow fuzz
