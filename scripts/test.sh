#!/usr/bin/env bash
# Sets up a Debian machine, builds every target and runs every test:
#   - unit tests, native and under AddressSanitizer/UndefinedBehaviorSanitizer;
#   - the black-box suite against the Linux service under qz-supervise,
#     native and sanitized;
#   - the same black-box suite against the Windows service installed in
#     Wine's service control manager.
# Ends with one line "tests: N passed, M failed"; exits non-zero on any
# failure.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup-debian.sh || exit 1
scripts/build.sh native asan windows || exit 1

logs=$(mktemp -d /tmp/qz-test.XXXXXX)
passed=0
failed=0
broken=0

# Runs one GoogleTest program (or a script that runs one) and adds up its
# results; a run that crashes or reports nothing counts as broken.
run() {
  local name=$1
  shift
  echo "=== $name" >&2
  "$@" 2>&1 | tee "$logs/$name.log"
  local status=${PIPESTATUS[0]}
  local ok bad
  ok=$(grep -Eo '^\[  PASSED  \] [0-9]+' "$logs/$name.log" | grep -Eo '[0-9]+$' | tail -1)
  bad=$(grep -Eo '^ *[0-9]+ FAILED TESTS?' "$logs/$name.log" | grep -Eo '[0-9]+' | tail -1)
  passed=$((passed + ${ok:-0}))
  failed=$((failed + ${bad:-0}))
  if ((status != 0)) && [[ -z $bad ]]; then broken=$((broken + 1)); fi
  if [[ -z $ok && -z $bad ]]; then broken=$((broken + 1)); fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run unit-native build/native/tests/qz_unit_tests
run unit-asan build/asan/tests/qz_unit_tests
run blackbox-linux scripts/blackbox-linux.sh build/native
run blackbox-linux-asan scripts/blackbox-linux.sh build/asan
run blackbox-windows scripts/blackbox-wine.sh

# The systemd unit, checked by systemd itself against the built binary.
echo "=== systemd unit" >&2
unit_dir=$(mktemp -d)
sed "s|/usr/local/bin/qz-helper-service|$PWD/build/native/qz-helper-service|" \
  packaging/qz-helper-service.service >"$unit_dir/qz-helper-service.service"
if systemd-analyze verify "$unit_dir/qz-helper-service.service"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
rm -rf "$unit_dir"

rm -rf "$logs"
if ((broken > 0)); then echo "test runs that crashed or reported nothing: $broken" >&2; fi
echo "tests: $passed passed, $failed failed"
((failed == 0 && broken == 0))
