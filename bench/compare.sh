#!/usr/bin/env bash
# The service against the servers people would put in front of it, in one
# run: the same loads against this service, nginx and h2o on loopback, each
# with as many worker threads as the service has (one per processor), and
# the service's ratio to each. Prints figures; asserts nothing.
#
#   bench/compare.sh [rounds]      (as root, after cmake --build --preset native;
#                                   installs nginx-light, h2o, wrk and
#                                   nghttp2-client when they are missing)
#
# Loads (each round, each server, 5 s each unless said):
#   keep-alive   HTTP/1.1 GET /ping, wrk -t1 -c50
#   close        HTTP/1.1 GET /ping with Connection: close (the accept path)
#   h2           HTTP/2 GET /ping, h2load -c50 -m10 (prior knowledge)
# The service alone:
#   start        POST /start to its reply (the child launched), for a
#                permitted program of 16 KiB and one of 16 KiB + 100 MiB,
#                against the floor: the same file hashed with OpenSSL in
#                64 KiB reads, then posix_spawn (bench/start_bench.cpp,
#                alternating with the service; medians of 40 and 10 starts;
#                a service build of its own permits each program); and
#                the time from the program's writing its one line of
#                standard error to /logs serving it
#   logs         GET /logs with a full ring (100 lines of 200 bytes) against
#                the same load's /ping rate
#   p99 hashing  p99 of /ping (wrk -t1 -c10 --latency) while two starts hash
#                1 GiB files each
#   memory       resident memory idle, after about a million requests (at
#                once, and 2 s later, when the last connection has gone), and
#                with 1,000 idle connections open (and per connection); the
#                private part of it (pages no other process shares: those
#                the service wrote, and clean file pages) idle and after the
#                requests
# The peers serve /ping as a 64-byte constant (nginx: return 200; h2o: a
# static file), the length of the service's reply body.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

rounds=${1:-2}
build=build/native
[[ -x $build/qz-helper-service && -x $build/demo-child ]] ||
  { echo "compare: build the native preset first (cmake --build --preset native)" >&2; exit 1; }

# --- what the comparison needs ------------------------------------------------------
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
command -v curl >/dev/null || missing+=(curl)
[[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v h2o >/dev/null || missing+=(h2o)
if ((${#missing[@]})); then
  echo "compare: installing ${missing[*]}" >&2
  # The packages' own services stay down: the servers run below, on
  # loopback ports of their own, and are gone with this script.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi

threads=$(nproc)
source bench/common.sh
bench_scratch compare

# --- the three servers ----------------------------------------------------------------
service_url=http://127.0.0.1:47890
nginx_h1=http://127.0.0.1:47891
nginx_h2=http://127.0.0.1:47892 # nginx speaks HTTP/2 without TLS on a port of its own
h2o_url=http://127.0.0.1:47893

"$build/qz-supervise" --ready-file "$work/service.pid" "$build/qz-helper-service" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/service.pid ]] && break; sleep 0.1; done
service=$(<"$work/service.pid")
digest=$(curl -s --retry 20 --retry-delay 1 --retry-connrefused "$service_url/ping")
start_rss=$(awk '/VmRSS/ {print $2}' "/proc/$service/status")
# The service's own pages, resident and shared with no other process:
# those it wrote (private dirty: its heap, stacks and libraries' data), and
# the clean pages of files that no other process happens to map (the
# libraries' and the program's code; the system may drop and read them
# again).
private_kib() { awk -v kind="$2" '$1 == "Private_" kind ":" {print $2}' "/proc/$1/smaps_rollup"; }
start_private=$(private_kib "$service" Dirty)
start_clean=$(private_kib "$service" Clean)

mkdir -p "$work/www"
printf '%s' "$digest" >"$work/www/ping"
chmod -R a+rX "$work/www"

cat >"$work/nginx.conf" <<EOF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:47891;
    listen 127.0.0.1:47892 http2;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "$digest"; }
  }
}
EOF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

cat >"$work/h2o.conf" <<EOF
listen:
  host: 127.0.0.1
  port: 47893
num-threads: $threads
user: nobody
error-log: $work/h2o.error.log
http2-idle-timeout: 60
hosts:
  "default":
    paths:
      /:
        file.dir: $work/www
EOF
h2o -c "$work/h2o.conf" >"$work/h2o.log" 2>&1 &
pids+=($!)

for url in "$nginx_h1/ping" "$h2o_url/ping"; do
  curl -s --retry 20 --retry-delay 1 --retry-connrefused -o /dev/null "$url" ||
    { echo "compare: $url does not answer" >&2; cat "$work"/*.log >&2; exit 1; }
done
curl -s --http2-prior-knowledge --retry 20 --retry-delay 1 --retry-connrefused -o /dev/null "$nginx_h2/ping"

# --- loads ----------------------------------------------------------------------------
keep_alive() { wrk -t1 -c50 -d5s "$1" | awk '/Requests\/sec/ {printf "%.0f", $2}'; }
close_each() { wrk -t1 -c50 -d5s -H "Connection: close" "$1" | awk '/Requests\/sec/ {printf "%.0f", $2}'; }
h2() { h2load -c50 -m10 -D5 "$1" 2>/dev/null | awk '/^finished in/ {gsub(",", "", $4); printf "%.0f", $4}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

echo "machine: $(nproc) processors; each server with $threads worker threads; client on the same machine"
printf '%-8s %-12s %10s %10s %10s %10s %10s\n' round load service nginx h2o "÷ nginx" "÷ h2o"
for round in $(seq "$rounds"); do
  s=$(keep_alive "$service_url/ping"); n=$(keep_alive "$nginx_h1/ping"); h=$(keep_alive "$h2o_url/ping")
  printf '%-8s %-12s %10s %10s %10s %10s %10s\n' "$round" keep-alive "$s" "$n" "$h" "$(ratio "$s" "$n")" "$(ratio "$s" "$h")"
  s=$(close_each "$service_url/ping"); n=$(close_each "$nginx_h1/ping"); h=$(close_each "$h2o_url/ping")
  printf '%-8s %-12s %10s %10s %10s %10s %10s\n' "$round" close "$s" "$n" "$h" "$(ratio "$s" "$n")" "$(ratio "$s" "$h")"
  s=$(h2 "$service_url/ping"); n=$(h2 "$nginx_h2/ping"); h=$(h2 "$h2o_url/ping")
  printf '%-8s %-12s %10s %10s %10s %10s %10s\n' "$round" h2 "$s" "$n" "$h" "$(ratio "$s" "$n")" "$(ratio "$s" "$h")"
done

# --- the service alone ----------------------------------------------------------------
echo
# Roughly a million requests over both protocols.
h2load -c50 -m10 -n800000 "$service_url/ping" >/dev/null 2>&1
wrk -t1 -c50 -d3s "$service_url/ping" >/dev/null
loaded_rss=$(rss_kib "$service")
loaded_private=$(private_kib "$service" Dirty)
loaded_clean=$(private_kib "$service" Clean)
# Once the last connection has gone, the service gives back what its heaps
# hold free (at its next sweep, within a second).
sleep 2
quiet_rss=$(rss_kib "$service")
quiet_private=$(private_kib "$service" Dirty)

# A full ring: 100 lines of 200 bytes from the demo program.
line=$(printf 'x%.0s' $(seq 200))
script=""
for _ in $(seq 100); do script+="err:$line,"; done
script+="sleep:600"
curl -s -o /dev/null -X POST -H "Content-Type: application/json" \
  -d "{\"path\":\"$PWD/$build/demo-child\",\"arg\":\"$script\"}" "$service_url/start"
sleep 0.5
logs=$(keep_alive "$service_url/logs")
ping=$(keep_alive "$service_url/ping")
echo "logs (a full ring, $(curl -s "$service_url/logs" | wc -c) bytes): $logs req/s, $(ratio "$logs" "$ping") x the /ping rate ($ping)"
curl -s -o /dev/null -X POST "$service_url/stop"

# p99 of /ping while two starts hash 1 GiB files (refused after the hash).
for i in 1 2; do truncate -s 1G "$work/big$i.bin"; done
starts=()
for i in 1 2; do
  curl -s -o /dev/null -X POST -H "Content-Type: application/json" \
    -d "{\"path\":\"$work/big$i.bin\",\"arg\":\"\"}" "$service_url/start" &
  starts+=($!)
done
p99=$(wrk -t1 -c10 -d2s --latency "$service_url/ping" | awk '$1 == "99%" {print $2}')
wait "${starts[@]}"
echo "p99 of /ping while two starts hash 1 GiB each: $p99"

# 1,000 idle connections.
python3 - "$work/hold" <<'EOF' &
import socket, sys, time, os
held = [socket.create_connection(("127.0.0.1", 47890)) for _ in range(1000)]
open(sys.argv[1], "w").close()
time.sleep(30)
EOF
holder=$!
for _ in $(seq 300); do [[ -e $work/hold ]] && break; sleep 0.1; done
sleep 1
held_rss=$(rss_kib "$service")
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
echo "resident memory: idle at start $start_rss KiB, after the rounds and ~1M requests $loaded_rss KiB" \
  "(2 s later $quiet_rss KiB), with 1,000 idle connections $held_rss KiB:" \
  "$(awk -v a="$held_rss" -v b="$quiet_rss" 'BEGIN {printf "%.1f", (a - b) / 1000}') KiB per connection"
echo "private memory written: idle at start $start_private KiB, after the rounds $loaded_private KiB" \
  "(2 s later $quiet_private KiB); clean private file pages: $start_clean and $loaded_clean KiB"

# --- starts against their floor ---------------------------------------------------------
# The permitted program: one that exits at once, 16 KiB, and the same with
# 100 MiB of random bytes after it. The service that permits each is a
# build of its own (only the digest's file differs between the two).
kill -TERM "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
cmake --build "$build" --target qz-start-bench >/dev/null
# It writes one line to its standard error: the moment it wrote it.
cat >"$work/small.c" <<'EOF'
#include <stdio.h>
#include <time.h>
int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "t=%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  return 0;
}
EOF
cc -O2 -s -o "$work/small" "$work/small.c"
truncate -s 16K "$work/small"
cp "$work/small" "$work/large"
head -c 100M /dev/urandom >>"$work/large"
chmod 755 "$work/small" "$work/large"
echo
printf '%-28s %12s %14s %8s %16s\n' start "service ms" "hash+spawn ms" ratio "first line ms"
for program in small large; do
  rounds_of=40
  [[ $program == large ]] && rounds_of=10
  cmake -S . -B build/bench-start -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_TESTS=OFF \
    "-DALLOWED_DIGEST=$(sha256sum "$work/$program" | cut -d' ' -f1)" >/dev/null
  cmake --build build/bench-start --target qz-helper-service qz-supervise >/dev/null
  rm -f "$work/start.pid"
  build/bench-start/qz-supervise --ready-file "$work/start.pid" build/bench-start/qz-helper-service \
    2>"$work/start.log" &
  supervisor=$!
  pids+=("$supervisor")
  curl -s --retry 20 --retry-delay 1 --retry-connrefused -o /dev/null "$service_url/ping"
  read -r took floor times line failed < <("$build/qz-start-bench" "$work/$program" "$rounds_of")
  label="16 KiB"
  [[ $program == large ]] && label="16 KiB + 100 MiB"
  printf '%-28s %12s %14s %8s %16s\n' "$label" "$took" "$floor" "$times" "$line"
  ((failed == 0)) || echo "compare: $failed starts failed" >&2
  kill -TERM "$supervisor" 2>/dev/null || true
  wait "$supervisor" 2>/dev/null || true
done
