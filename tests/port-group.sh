#!/usr/bin/env bash
# Runs a group of tests that serve on 127.0.0.1:47890 in a network
# namespace of its own, so that groups run side by side without ever
# meeting on the port: each namespace has its own loopback, its own
# 127.0.0.1:47890, and sees no other group's connections. CTest runs every
# black-box suite, the soak, the README's examples and the MSI check this
# way when the tests run as root (cmake/BlackboxTests.cmake); without root
# they take turns on the one port instead and never come here.
#
#   port-group.sh open  STATE -- COMMAND...   a new namespace, then COMMAND in it
#   port-group.sh run   STATE -- COMMAND...   COMMAND in the group's namespace
#   port-group.sh close STATE -- COMMAND...   COMMAND in it, then the namespace
#                                             ends, whatever COMMAND's outcome
#   port-group.sh once  STATE -- COMMAND...   open, run, close in one
#
# STATE is the group's directory; it holds the pid of the namespace's
# keeper, a `sleep` that lives in the namespace from open to close (the
# namespace lasts while any process is in it; the keeper is what open and
# run find it by). The exit status is COMMAND's, or 1 when the group could
# not be opened or found.
#
# The Windows build (QZ_TARGET=windows): a service runs in the network
# namespace of the Wine session that starts it, so each group also gets a
# Wine session of its own, started in the namespace, in a prefix of its
# own (WINEPREFIX, which CMake gives each group), a copy of the prepared
# prefix QZ_WINE_TEMPLATE (tests/wine/wine-env.sh); close ends the session and
# removes the prefix.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: port-group.sh open|run|close|once STATE -- COMMAND..."
action=${1:?$usage}
state=${2:?$usage}
[[ ${3:-} == -- && $# -ge 4 ]] || { echo "$usage" >&2; exit 2; }
shift 3
target=${QZ_TARGET:-linux}

say() { echo "port-group: $*" >&2; }

keeper_file=$state/keeper

# The keeper's pid when it still runs and still holds the namespace it was
# started with: a recycled pid is never taken for it.
keeper() {
  local pid namespace
  read -r pid namespace 2>/dev/null <"$keeper_file" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) == "$namespace" ]] || return 1
  echo "$pid"
}

# in_group PID COMMAND...: COMMAND in the keeper's network namespace (the
# same process: nsenter only switches the namespace, then runs COMMAND).
in_group() {
  local pid=$1
  shift
  nsenter --net="/proc/$pid/ns/net" -- "$@"
}

open_group() {
  local pid i mine
  close_group 2>/dev/null # what a run cut short left behind
  mkdir -p "$state" || return 1
  mine=$(readlink /proc/self/ns/net)
  # Detached and silent: the keeper outlives this script without holding
  # CTest's pipes.
  (exec setsid unshare --net sleep infinity) </dev/null >/dev/null 2>&1 &
  pid=$!
  # unshare switches the namespace before it runs sleep: wait for that.
  for ((i = 0; i < 500; i++)); do
    namespace=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || { say "the namespace's keeper ended"; return 1; }
    [[ $namespace != "$mine" ]] && break
    sleep 0.01
  done
  [[ $namespace != "$mine" ]] || { say "no network namespace of its own after 5 s"; return 1; }
  echo "$pid $namespace" >"$keeper_file"
  in_group "$pid" ip link set lo up || { say "could not bring the loopback up"; return 1; }
  if [[ $target == windows ]]; then
    : "${WINEPREFIX:?}" "${QZ_WINE_TEMPLATE:?}"
    # wine_up makes the prefix as a copy of the template.
    rm -rf -- "$WINEPREFIX" "$WINEPREFIX.run"
    in_group "$pid" bash -c 'source "$1/wine/wine-env.sh" && wine_up' _ "$here" || {
      say "the group's Wine session did not come up"
      return 1
    }
  fi
}

close_group() {
  local pid
  pid=$(keeper) || pid=""
  if [[ $target == windows && -n ${WINEPREFIX:-} ]]; then
    if [[ -n $pid ]]; then
      in_group "$pid" bash -c 'source "$1/wine/wine-env.sh" && wine_down' _ "$here"
    fi
    rm -rf -- "$WINEPREFIX" "$WINEPREFIX.run"
  fi
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  rm -f -- "$keeper_file"
  return 0
}

run_in_group() {
  local pid
  pid=$(keeper) || { say "the group in $state is not open"; return 1; }
  in_group "$pid" "$@"
}

status=0
case $action in
  open)
    open_group || { close_group; exit 1; }
    run_in_group "$@" || status=$?
    ;;
  run)
    run_in_group "$@" || status=$?
    ;;
  close)
    run_in_group "$@" || status=$?
    close_group
    ;;
  once)
    open_group || { close_group; exit 1; }
    run_in_group "$@" || status=$?
    close_group
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
exit "$status"
