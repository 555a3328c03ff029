# shellcheck shell=bash
# What the package and README checks share. Source it:
#   source "$here/check-lib.sh"

step() { printf '\n=== %s\n' "$*"; }
fail() {
  echo "FAILED: $*"
  exit 1
}
ok() { echo "ok: $*"; }

# Whether something listens on the control port.
port_open() { (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null; }
port_closed() { ! port_open; }

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s; false when it never held.
wait_for() {
  local tries=$(($1 * 5)) i
  for ((i = 0; i < tries; i++)); do
    "${@:2}" && return 0
    sleep 0.2
  done
  return 1
}

# Wine's output goes to its log: a Wine process may hand its standard error
# on to the session (see tests/wine/wine-env.sh). A program that Wine failed to
# start is run again (wine_tool, tests/wine/wine-env.sh).
quiet_wine() { wine_tool "$@" >>"$QZ_WINE_LOG"; }
