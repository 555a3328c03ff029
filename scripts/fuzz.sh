#!/usr/bin/env bash
# Fuzzes the parsers for longer than the test runs do (a minute each):
#
#   scripts/fuzz.sh [seconds per target, default 600] [target...]
#
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; scripts/setup-debian.sh installs them), then
# runs each target (start_params, http1, http2, subordinate_ids; all by default) in turn
# through tests/fuzz/run.sh: from the seeds in tests/fuzz/corpus/<target>
# and what earlier runs found in build/fuzz/fuzz/<target>/corpus. Stops at
# the first failure; libFuzzer names the input it left in
# build/fuzz/fuzz/<target>/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-600}
if (($# > 0)); then shift; fi
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(start_params http1 http2 subordinate_ids); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in "${targets[@]}"; do
  echo "=== fuzz_$target for $seconds s" >&2
  tests/fuzz/run.sh build/fuzz "$target" "$seconds"
done
