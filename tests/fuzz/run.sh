#!/usr/bin/env bash
# Runs one fuzz target of a fuzz build for a while:
#
#   tests/fuzz/run.sh <build dir> <target> <seconds>
#
# (target: start_params, http1, http2 or subordinate_ids). The run starts from the target's
# seeds (tests/fuzz/corpus/<target>) and from what earlier runs in the same
# build found (<build dir>/fuzz/<target>/corpus, where it adds what it
# finds); the seeds are only read. It fails on a crash, a sanitizer report,
# a leak, or an input that takes over 10 s, and leaves that input in
# <build dir>/fuzz/<target>/ (crash-*, leak-*, timeout-*). Rerun one input
# with: <build dir>/fuzz_<target> <file>. CTest's smoke runs and
# scripts/fuzz.sh both come here.
set -euo pipefail
if (($# != 3)); then
  echo "usage: $0 <build dir> <target> <seconds>" >&2
  exit 2
fi
build=$1 target=$2 seconds=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$build/fuzz/$target
mkdir -p "$work/corpus"
# -max_len: room for inputs that fill a read buffer (8192 bytes for HTTP/1,
# 16384 for HTTP/2) and go on past it; libFuzzer would otherwise stop at
# the longest seed.
exec "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=20000 \
  -dict="$here/$target.dict" -artifact_prefix="$work/" -print_final_stats=1 \
  "$work/corpus" "$here/corpus/$target"
