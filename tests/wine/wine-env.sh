# shellcheck shell=bash
# Wine environment for running the Windows build in tests. Source it:
#
#   source tests/wine/wine-env.sh
#   wine_up                      # prefix ready, wineserver + SCM kept alive
#   wine sc create ... ; wine sc start ... ; curl ...
#   wine_down                    # everything in this prefix stopped
#
# Variables (set before sourcing to override):
#   WINEPREFIX     default /tmp/qz-wineprefix (about 700 MB once initialised)
#   QZ_WINEDEBUG   value for WINEDEBUG, default -all
#   QZ_WINE_SESSION_DEBUG  WINEDEBUG of the session wine_up starts (its
#                  services.exe and every service it runs), default
#                  -all,+eventlog,fixme+advapi
#   QZ_WINE_LOG    where Wine's own output goes, default $WINEPREFIX.log
#   QZ_WINE_TEMPLATE  a prefix that is only ever initialised, never run in;
#                  when set, a new WINEPREFIX is made as a copy of it (under
#                  a second) instead of by wineboot (several seconds): the
#                  tests give each group of them a session of its own
#                  (tests/port-group.sh)
#
# Why the long-lived pieces: without them the wineserver shuts itself down a
# few seconds after the last ordinary Wine process exits, and it takes
# services.exe and every running service with it. A test that does
# `wine sc start svc` and then probes the service from Linux would race that
# shutdown. `wineserver -p` alone already prevents it; the keeper process
# (a cmd.exe blocked reading a fifo) is a second anchor for the case where a
# non-persistent server was already running when wine_up was called, which
# `wineserver -p` cannot upgrade.
#
# Why every Wine process started here writes to QZ_WINE_LOG: the first Wine
# process of a session spawns wineserver and services.exe, and those (and
# every service services.exe launches) inherit that process's stderr and keep
# it open until the session ends. If that were a caller's pipe, e.g.
# `out=$(wine ... 2>&1)`, the reader would wait for EOF until the session
# ended -- forever with a persistent server.

: "${WINEPREFIX:=/tmp/qz-wineprefix}"
export WINEPREFIX
export WINEARCH=win64
# Debian's /usr/bin/wine also prints a "wine32 is missing" hint on stderr
# unless WINEDEBUG disables all channels; -all keeps test output clean.
export WINEDEBUG="${QZ_WINEDEBUG:--all}"
# Never offer to download Mono or Gecko: those prompts are GUI dialogs that
# would block a headless run.
case ";${WINEDLLOVERRIDES:-};" in
  *";mscoree,mshtml=;"*) ;;
  *) export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}" ;;
esac
unset DISPLAY WAYLAND_DISPLAY

: "${QZ_WINE_LOG:=$WINEPREFIX.log}"
export QZ_WINE_LOG
# Runtime state (keeper fifo, pid, lock) sits next to the prefix rather than
# inside it, so that a half-created prefix can be deleted without losing track
# of the processes that belong to it.
QZ_WINE_RUNDIR="$WINEPREFIX.run"

# wine_winpath PATH: the Windows spelling (Z:\...) of a Linux path, for places
# where a Windows program parses the path itself, e.g. `sc create binPath=`.
# Pure string work, unlike `winepath -w`, which starts a Wine process.
wine_winpath() {
  local p
  p=$(realpath -m -- "$1")
  printf 'Z:%s\n' "${p//\//\\}"
}

# wine_tool PROGRAM [ARGUMENT...]: runs one of Wine's programs (sc, reg, ...)
# in the session: its output, without carriage returns, on standard output,
# Wine's own messages in QZ_WINE_LOG, and its exit status. Wine starts every
# program through its start.exe, which under load now and then fails to
# create the program's process at all ("ShellExecuteEx failed: Internal
# error.", on standard output): the program never ran, so it is run again,
# a few times.
wine_tool() {
  local output status attempt
  for attempt in 1 2 3 4; do
    status=0
    output=$(
      set -o pipefail
      wine "$@" </dev/null 2>>"$QZ_WINE_LOG" | tr -d '\r'
    ) || status=$?
    [[ $output == *"ShellExecuteEx failed"* ]] || break
    _qz_wine_log "Wine could not start '$1' (attempt $attempt): $output"
    sleep 1
  done
  [[ -z $output ]] || printf '%s\n' "$output"
  return $status
}

# The folders of a prefix that hold Wine's own libraries (about 630 of a
# prefix's 695 MB), which no session writes to once the prefix is made.
_qz_wine_shared_folders=(drive_c/windows/system32 drive_c/windows/syswow64)

# _qz_wine_copy_prefix FROM TO: TO becomes a prefix of its own made from
# FROM: a copy, but for Wine's libraries, which are hard links to FROM's
# files. A group's prefix then costs tens of MB, not 695: where /tmp is in
# memory (a tmpfs of half the RAM, as on a fresh CI machine), a copy of the
# whole for every group at once came within a few hundred MB of filling it.
_qz_wine_copy_prefix() {
  local from=$1 to=$2 folder
  local excluded=()
  for folder in "${_qz_wine_shared_folders[@]}"; do excluded+=("--exclude=./$folder"); done
  rm -rf -- "$to" && mkdir -p -- "$to" || return 1
  tar -C "$from" "${excluded[@]}" -cf - . | tar -C "$to" -xpf - || return 1
  for folder in "${_qz_wine_shared_folders[@]}"; do
    if [[ -d $from/$folder ]]; then cp -al -- "$from/$folder" "$to/$folder" || return 1; fi
  done
}

_qz_wine_log() { printf '[wine-env] %s\n' "$*" >>"$QZ_WINE_LOG"; }

# True if the recorded keeper still runs. The command line is checked too,
# so that a recycled pid is never mistaken for the keeper (and killed).
_qz_wine_keeper_alive() {
  local pid cmdline
  [[ -f $QZ_WINE_RUNDIR/keeper.pid ]] || return 1
  pid=$(<"$QZ_WINE_RUNDIR/keeper.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ $cmdline == *cmd.exe* ]]
}

# A prefix counts as initialised only once wineboot finished and the
# registry reached the disk; the marker is written after both.
_qz_wine_initialised() { [[ -f $1/.qz-initialised && -f $1/system.reg ]]; }

# Initialises WINEPREFIX with wineboot; the caller holds the prefix's lock.
_qz_wine_initialise() {
  _qz_wine_log "initialising $WINEPREFIX"
  if ! wine wineboot --init </dev/null >>"$QZ_WINE_LOG" 2>&1 9>&-; then
    echo "wine: wineboot --init failed for $WINEPREFIX (see $QZ_WINE_LOG)" >&2
    return 1
  fi
  # The registry is written when the server exits; ending this first
  # session now (about a second) makes the prefix complete on disk
  # before anything else runs.
  wineserver -k >>"$QZ_WINE_LOG" 2>&1 9>&- || true
  wineserver -w >>"$QZ_WINE_LOG" 2>&1 9>&- || true
  [[ -f $WINEPREFIX/system.reg ]] || { echo "wine: initialising $WINEPREFIX left no registry (see $QZ_WINE_LOG)" >&2; return 1; }
  touch "$WINEPREFIX/.qz-initialised"
}

# wine_init: initialise WINEPREFIX if it is not, and start no session in it
# (for QZ_WINE_TEMPLATE). Safe to call from several scripts at once.
wine_init() {
  local rundir="$WINEPREFIX.run"
  mkdir -p -- "$rundir" "$(dirname -- "$QZ_WINE_LOG")" || return 1
  (
    flock 9 || exit 1
    _qz_wine_initialised "$WINEPREFIX" && exit 0
    export WINEDEBUG=${QZ_WINE_SESSION_DEBUG:--all,+eventlog,fixme+advapi}
    _qz_wine_initialise
  ) 9>"$rundir/lock"
}

# wine_up: create the prefix if needed and keep its session running.
# Idempotent; safe to call from several scripts (serialised by a lock).
wine_up() {
  local cmd
  for cmd in wine wineserver flock mkfifo setsid; do
    command -v "$cmd" >/dev/null || { echo "wine_up: '$cmd' not found" >&2; return 1; }
  done
  mkdir -p -- "$QZ_WINE_RUNDIR" "$(dirname -- "$QZ_WINE_LOG")" || return 1
  # The first Wine process of a session starts services.exe, and every
  # service inherits that process's WINEDEBUG. Wine keeps no Event Log: its
  # eventlog channel, traced into QZ_WINE_LOG, is the only place a service's
  # ReportEventW calls show up, so the session always starts with it on,
  # whichever caller (a test fixture, or CTest listing the unit tests
  # through wine-run) happens to start it first. It traces each of a call's
  # strings on a line of its own; advapi's note on each call, which gives
  # the event ID and the number of strings, tells where an event begins.
  local session_debug=${QZ_WINE_SESSION_DEBUG:--all,+eventlog,fixme+advapi}
  # Everything started under the lock gets `9>&-`: wineserver, services.exe
  # and the keeper outlive this function, and if they inherited the lock's
  # descriptor the next wine_up/wine_down would wait on it forever.
  (
    flock 9 || exit 1
    export WINEDEBUG=$session_debug

    if ! _qz_wine_initialised "$WINEPREFIX"; then
      if [[ -n ${QZ_WINE_TEMPLATE:-} && $QZ_WINE_TEMPLATE != "$WINEPREFIX" ]]; then
        (
          export WINEPREFIX=$QZ_WINE_TEMPLATE
          QZ_WINE_TEMPLATE=""
          wine_init 9>&-
        ) || exit 1
        _qz_wine_log "copying $QZ_WINE_TEMPLATE to $WINEPREFIX"
        _qz_wine_copy_prefix "$QZ_WINE_TEMPLATE" "$WINEPREFIX" ||
          { echo "wine_up: could not copy $QZ_WINE_TEMPLATE" >&2; exit 1; }
      else
        _qz_wine_initialise || exit 1
      fi
    fi

    # Fails (status 2) when a server is already running for this prefix,
    # persistent or not; the keeper below covers that case.
    if ! wineserver -p </dev/null >>"$QZ_WINE_LOG" 2>&1 9>&-; then
      _qz_wine_log "wineserver -p refused: a server already runs for this prefix (an earlier wine_up, or another Wine command)"
    fi

    if ! _qz_wine_keeper_alive; then
      rm -f -- "$QZ_WINE_RUNDIR/keeper.fifo"
      mkfifo -- "$QZ_WINE_RUNDIR/keeper.fifo" || exit 1
      # cmd.exe reads commands from the fifo. Opening it read-write makes
      # the keeper its own writer, so it never sees end-of-file and the open
      # does not block; wine_down ends it by writing "exit". The double fork
      # and setsid detach it from the caller: a test script's `wait` or
      # Ctrl-C must not involve it. `setsid -w` keeps the recorded pid alive
      # for the keeper's lifetime even when setsid has to fork.
      (
        setsid -w wine cmd.exe /q /k <>"$QZ_WINE_RUNDIR/keeper.fifo" >>"$QZ_WINE_LOG" 2>&1 9>&- &
        echo $! >"$QZ_WINE_RUNDIR/keeper.pid"
      )
    fi

    # Block until the service control manager answers, so the caller's first
    # `sc` command does not pay for (or race) the session start-up. rpcss is
    # a service every prefix has.
    local i
    for ((i = 0; i < 60; i++)); do
      wine sc query rpcss </dev/null >/dev/null 2>>"$QZ_WINE_LOG" 9>&- && exit 0
      sleep 0.5
    done
    echo "wine_up: service control manager did not come up (see $QZ_WINE_LOG)" >&2
    exit 1
  ) 9>"$QZ_WINE_RUNDIR/lock"
}

# wine_down: stop every Wine process of this prefix, services included.
# Services are killed, not stopped: Wine sends them no shutdown control, so a
# test that needs a clean SERVICE_CONTROL_STOP must `wine sc stop` first.
wine_down() {
  [[ -d $QZ_WINE_RUNDIR ]] || mkdir -p -- "$QZ_WINE_RUNDIR"
  (
    flock 9 || true
    local pid="" i
    if _qz_wine_keeper_alive; then
      pid=$(<"$QZ_WINE_RUNDIR/keeper.pid")
      # Read-write open: never blocks, even if the reader just went away.
      echo exit 1<>"$QZ_WINE_RUNDIR/keeper.fifo" || true
    fi
    # Kills everything attached to this prefix's server and saves the
    # registry. Status 1 just means no server was running.
    wineserver -k >>"$QZ_WINE_LOG" 2>&1 9>&- || true
    timeout 30 wineserver -w >>"$QZ_WINE_LOG" 2>&1 9>&- || true
    if [[ -n $pid ]]; then
      for ((i = 0; i < 20; i++)); do
        _qz_wine_keeper_alive || break
        sleep 0.1
      done
      if _qz_wine_keeper_alive; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f -- "$QZ_WINE_RUNDIR/keeper.pid" "$QZ_WINE_RUNDIR/keeper.fifo"
  ) 9>"$QZ_WINE_RUNDIR/lock"
}
