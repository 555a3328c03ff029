#!/usr/bin/env bash
# Benchmarks of the Linux service on loopback. Prints figures; asserts
# nothing (targets are read off these numbers, never enforced in tests).
#
#   bench/run.sh            (after cmake --preset native && cmake --build --preset native;
#                            needs wrk, h2load)
#
# Figures:
#   - HTTP/1.1 keep-alive throughput and latency of GET /ping and GET /logs
#     (wrk, 2 threads, 64 connections, 5 s each);
#   - the same with a new connection per request (Connection: close);
#   - HTTP/2 throughput of GET /ping (h2load, 8 connections x 16 streams);
#   - resident memory of the service before and after the load;
#   - hashing: time of a refused start on a 1 GiB file, and the slowest
#     /ping answered while that hash runs (the Control API must stay
#     responsive while blocking work runs on its own pool).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

for tool in wrk h2load curl; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing (apt-get install wrk nghttp2-client curl)" >&2; exit 1; }
done
build=build/native
[[ -x $build/qz-helper-service ]] || { echo "bench: build the native preset first (cmake --build --preset native)" >&2; exit 1; }

work=$(mktemp -d /tmp/qz-bench.XXXXXX)
"$build/qz-supervise" --ready-file "$work/pid" "$build/qz-helper-service" 2>"$work/supervisor.log" &
supervisor=$!
cleanup() { kill -TERM "$supervisor" 2>/dev/null || true; wait "$supervisor" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $work/pid ]] && break; sleep 0.1; done
service=$(<"$work/pid")
until curl -s -o /dev/null http://127.0.0.1:47890/ping; do sleep 0.1; done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$service/status"; }
echo "service RSS at start: $(rss)"

for route in ping logs; do
  echo "--- HTTP/1.1 GET /$route (wrk -t2 -c64 -d5s)"
  wrk -t2 -c64 -d5s --latency "http://127.0.0.1:47890/$route" | grep -E "Requests/sec|Latency  |99%"
done

# A new connection per request: the accept path, with the lookup of the
# client's account, for every request.
echo "--- HTTP/1.1 GET /ping, a connection per request (wrk -t2 -c64 -d5s, Connection: close)"
wrk -t2 -c64 -d5s --latency -H "Connection: close" "http://127.0.0.1:47890/ping" | grep -E "Requests/sec|Latency  |99%"

echo "--- HTTP/2 GET /ping (h2load -n200000 -c8 -m16)"
h2load -n200000 -c8 -m16 http://127.0.0.1:47890/ping | grep -E "^finished|^requests:|req/s"

echo "service RSS after load: $(rss)"

echo "--- hashing a 1 GiB file while /ping is polled"
big="$work/big.bin"
head -c 1073741824 /dev/zero >"$big"
slowest=0
(
  start=$(date +%s.%N)
  curl -s -o /dev/null -X POST -H "Content-Type: application/json" -d "[\"$big\",\"\"]" http://127.0.0.1:47890/start
  end=$(date +%s.%N)
  echo "refused start after hashing 1 GiB: $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') s"
) &
hasher=$!
while kill -0 $hasher 2>/dev/null; do
  t=$(curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:47890/ping)
  slowest=$(awk -v a="$t" -v b="$slowest" 'BEGIN {print (a > b) ? a : b}')
done
wait $hasher
echo "slowest /ping during the hash: ${slowest} s"
echo "service RSS after hashing: $(rss)"
