#!/usr/bin/env bash
# Starts and stops the service under test for the black-box suites; CTest
# runs it as the suites' fixtures (cmake/BlackboxTests.cmake).
#
#   service-ctl.sh start STATE_DIR    start the service, wait until it serves
#   service-ctl.sh stop STATE_DIR     stop it, wait until the port is free
#   service-ctl.sh wine-up | wine-down
#                                     the Wine session the Windows tests share
#
# QZ_TARGET says which build (see service_fixture.h):
#   linux    QZ_SUPERVISOR runs QZ_SERVICE_BINARY, as a service manager
#            would; stopped with SIGTERM. Its output (the service's own lines,
#            and its children's standard output, marked) goes to
#            STATE_DIR/service.log, and a stop fails when a sanitizer reported
#            anything there.
#   windows  QZ_SERVICE_EXE is registered with Wine's service control manager
#            (sc create) and started and stopped with sc.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
action=${1:?usage: service-ctl.sh start|stop STATE_DIR, or wine-up|wine-down}
state=${2:-}
target=${QZ_TARGET:-linux}
port=47890

say() { echo "service-ctl: $*"; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# wait_port open|closed SECONDS: polls the port; false when it never got there.
wait_port() {
  local want=$1 tenths=$(($2 * 10)) i
  for ((i = 0; i < tenths; i++)); do
    if port_open; then [[ $want == open ]] && return 0; else [[ $want == closed ]] && return 0; fi
    sleep 0.1
  done
  return 1
}

# Whether `pid` runs; a zombie waiting for its reaper has ended.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

wine_session() { source "$here/../wine/wine-env.sh"; }

linux_start() {
  : "${QZ_SUPERVISOR:?}" "${QZ_SERVICE_BINARY:?}"
  local pid i
  # setsid and no inherited output: the service outlives this script
  # without holding CTest's pipes. The soft limit on descriptors is the
  # one a service manager gives (systemd: 1024), whatever this shell has:
  # raising it is the service's own job.
  (
    ulimit -Sn 1024 2>/dev/null || true
    exec setsid "$QZ_SUPERVISOR" "$QZ_SERVICE_BINARY"
  ) </dev/null >"$state/service.log" 2>&1 &
  pid=$!
  echo "$pid" >"$state/supervisor.pid"
  for ((i = 0; i < 600; i++)); do
    if port_open; then
      say "service up under qz-supervise (pid $pid)"
      return 0
    fi
    alive "$pid" || break
    sleep 0.1
  done
  say "the service did not come up; its output:"
  cat "$state/service.log"
  return 1
}

linux_stop() {
  local pid i status=0
  pid=$(cat "$state/supervisor.pid" 2>/dev/null) || { say "nothing started"; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    say "the service did not stop within 30 s"
    status=1
  fi
  rm -f "$state/supervisor.pid"
  # A sanitizer report fails the suite even when every request got its
  # answer: the race or the leak is there all the same.
  if grep -q -E 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
    "$state/service.log"; then
    say "a sanitizer reported a problem in the service:"
    status=1
  fi
  if ((status != 0)); then cat "$state/service.log"; fi
  return $status
}

windows_start() {
  : "${QZ_SERVICE_EXE:?}"
  wine_session
  local exe
  exe=$(wine_winpath "$QZ_SERVICE_EXE")
  # A registration left by an earlier run may point at another build.
  wine_tool sc delete qzHelperService >>"$QZ_WINE_LOG"
  # The first commands of a new session now and then fail at once under
  # load, with nothing said (the service manager was not answering yet):
  # a registration that did not take is asked for again, a few times.
  local attempt query
  for attempt in 1 2 3; do
    wine_tool sc create qzHelperService binPath= "$exe" >>"$QZ_WINE_LOG" && break
    query=$(wine_tool sc query qzHelperService)
    printf '[service-ctl] sc create failed (attempt %s); sc query answered:\n%s\n' \
      "$attempt" "$query" >>"$QZ_WINE_LOG"
    [[ $query == *SERVICE_NAME* ]] && break # it did take
    if ((attempt == 3)); then
      say "sc create failed (see $QZ_WINE_LOG)"
      return 1
    fi
    sleep 1
  done
  # What the test service is given by whoever starts it: the environment on
  # Linux; a service under the service manager has no environment of the
  # fixture's, so the same settings go under its Parameters key, where it
  # looks for them (platform/service_parameter.h).
  local variable
  for variable in QZ_TEST_SERVICE_CLOCK_DIVISOR; do
    [[ -n ${!variable:-} ]] || continue
    wine_tool reg add 'HKLM\SYSTEM\CurrentControlSet\Services\qzHelperService\Parameters' \
      /v "$variable" /t REG_SZ /d "${!variable}" /f >>"$QZ_WINE_LOG" ||
      { say "could not give the service $variable (see $QZ_WINE_LOG)"; return 1; }
  done
  # Under load Wine's service manager now and then fails to create the
  # service's process at all (sc start fails within a second and the service
  # shows STOPPED, having never run): that start is asked for again, a few
  # times; a start that fails for a reason of the service's own fails the
  # same way again, and the suite fails with it a few seconds later.
  for attempt in 1 2 3; do
    wine_tool sc start qzHelperService >>"$QZ_WINE_LOG" && break
    query=$(wine_tool sc query qzHelperService)
    printf '[service-ctl] sc start failed (attempt %s); sc query answered:\n%s\n' \
      "$attempt" "$query" >>"$QZ_WINE_LOG"
    if ((attempt == 3)) || ! [[ $query =~ STATE\ *:\ 1\ *STOPPED ]] || port_open; then
      say "sc start failed (see $QZ_WINE_LOG)"
      return 1
    fi
    sleep 1
  done
  if wait_port open 60; then
    say "service running under Wine's service control manager"
    return 0
  fi
  say "the service did not come up; Wine's log ends with:"
  tail -n 40 "$QZ_WINE_LOG"
  return 1
}

windows_stop() {
  wine_session
  # The service reports the stop to the manager, so sc confirms it; the
  # process then ends and frees the port. A suite may have stopped the
  # service itself already: then the manager shows it stopped.
  local answer query i
  if ! answer=$(wine_tool sc stop qzHelperService); then
    for ((i = 0; i < 10; i++)); do
      query=$(wine_tool sc query qzHelperService) && [[ $query =~ STATE\ *:\ 1\ *STOPPED ]] && break
      sleep 1
    done
    if ((i == 10)); then
      say "sc stop failed, and the service is not stopped; sc stop and sc query answered:"
      printf '%s\n%s\n' "$answer" "$query"
      return 1
    fi
  fi
  wait_port closed 30 || { say "the service still serves after sc stop"; return 1; }
}

case $action in
  start | stop)
    [[ -n $state ]] || { say "no state directory given"; exit 2; }
    mkdir -p "$state"
    if [[ $action == start ]] && ! wait_port closed 30; then
      say "127.0.0.1:$port is held by another process"
      exit 1
    fi
    "${target}_${action}"
    ;;
  wine-up)
    wine_session
    wine_up || { tail -n 40 "$QZ_WINE_LOG"; exit 1; }
    say "Wine session up ($WINEPREFIX)"
    ;;
  wine-down)
    wine_session
    wine_down
    say "Wine session ended"
    ;;
  *)
    say "unknown action '$action'"
    exit 2
    ;;
esac
