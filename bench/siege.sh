#!/usr/bin/env bash
# The siege: every attack the README's limits name, all at once and at the
# shipped bounds, from one attacker account (nobody) and from one person's
# 160 subordinate uids, while a victim account (daemon) pings every 20 ms and
# starts the permitted program every second (bench/siege.cpp lists the
# attacks). HTTP/2 streams come from h2load, run as nobody. Prints the
# victim's /ping p50 and p99, its start latency, and the service's CPU and
# memory before, during and after; asserts nothing.
#
#   bench/siege.sh [seconds]     (as root, after cmake --build --preset native;
#                                 installs nghttp2-client when h2load is missing)
#
# The service is the tests' build of it (the same program, permitting the
# tests' child program, whose subordinate id file is given here: nobody owns
# 100000-165535), with the descriptor limit at its hard value, as the service
# raises it itself: with a hard limit of at least 16,512 its bound is the
# shipped 16,384 connections.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-30}
build=build/native
[[ -x $build/qz-test-service && -x $build/test-child ]] ||
  { echo "siege: build the native preset first (cmake --build --preset native)" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "siege: run as root (the attackers speak as other uids)" >&2; exit 1; }
if ! command -v h2load >/dev/null; then
  echo "siege: installing nghttp2-client" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nghttp2-client >/dev/null
fi
cmake --build --preset native --target qz-siege >/dev/null

source bench/common.sh
bench_scratch siege

printf 'nobody:100000:65536\n' >"$work/subuid"
: >"$work/qz-read-never-returns"        # the test service never finishes reading it
truncate -s 1G "$work/big.bin"          # hashed in full, then refused
chmod 644 "$work"/*
ulimit -n "$(ulimit -Hn)" # the attackers hold many descriptors too
(
  QZ_TEST_SERVICE_SUBUID_FILE=$work/subuid exec "$build/qz-supervise" \
    --ready-file "$work/service.pid" "$build/qz-test-service"
) 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/service.pid ]] && break; sleep 0.1; done
service=$(<"$work/service.pid")
curl -s -o /dev/null --retry 20 --retry-delay 1 --retry-connrefused http://127.0.0.1:47890/ping
grep -o 'for up to [0-9]* connections, [0-9]* for any one account' "$work/service.log" | head -1 || true

# HTTP/2 from nobody meanwhile: 64 connections of 100 streams each, from
# 5 s (when the victim's first phase ends) for the siege's length.
(
  sleep 5
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    h2load -c64 -m100 -D "$seconds" http://127.0.0.1:47890/ping 2>&1 |
    grep -E "^requests:|^status codes:" | sed 's/^/h2load (nobody): /'
) &
h2=$!
"$build/qz-siege" "$service" "$PWD/$build/test-child" "$work/qz-read-never-returns" \
  "$work/big.bin" "$seconds"
wait "$h2" || true
echo "service log: $(grep -c . "$work/service.log") lines"
