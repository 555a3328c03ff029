#!/usr/bin/env bash
# Runs README.md's examples against a real service, so that none can go
# stale unnoticed.
#
#   check-readme-examples.sh linux|windows README
#
# The README marks each fenced code block on the line right before its
# opening fence:
#   <!-- example: NAME -->     run by this test; NAME says how it is checked
#   <!-- not run: REASON -->   shown only (it installs, builds, or needs
#                              something no test machine has)
# A fenced block without a marker, a marker that is not followed by a
# fenced block, an indented code block (it could carry no marker) or an
# example name this script does not know fails the test: a new example
# cannot go untested by accident. Placeholder paths (/path/to/demo-child,
# /path/to/program, build/own) are replaced by the build's own programs and
# a scratch directory; the rest of each command runs as it is written.
#
# linux (CTest runs it in a Linux build; CMake passes QZ_SERVICE_BINARY,
# QZ_SUPERVISOR, QZ_DEMO_CHILD, QZ_VERSION, QZ_STATE):
#   starts the service under qz-supervise (tests/blackbox/service-ctl.sh),
#   runs the API example command by command (/ping prints the permitted
#   digest, /start and /stop print nothing, /logs shows the demo program's
#   lines, each reply a 200 in the HTTP version the command asked for), the
#   digest comparison and the `ss` query, and checks what the README says of
#   the service's log and of a second copy that finds the port taken; then
#   configures a build for another program as the README shows, checks that
#   an upper-case digest is refused, and that scripts/run-service.sh builds
#   only what running needs.
# windows (CTest runs it in the Windows build, in the Wine session of the
# fixture `wine`; CMake passes QZ_MSI, QZ_SERVICE_EXE, QZ_DEMO_CHILD_LOCAL,
# QZ_VERSION, WINEPREFIX):
#   runs the MSI's install example (cmd.exe, in the folder of the build's
#   MSI), the API example against the installed service, the uninstall
#   example; then the sc.exe registration by hand, `sc query` while the
#   port is held from Linux, the removal by hand; and the configure of a
#   Windows build for another program.
# The output is the transcript: each command, what it printed, and the
# checks made of it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target=${1:?usage: check-readme-examples.sh linux|windows README}
readme=$(realpath "${2:?usage: check-readme-examples.sh linux|windows README}")
source_dir=$(dirname "$readme")
port=47890
base_url=http://127.0.0.1:$port
: "${QZ_VERSION:?}"

# Examples each build runs. Every marked example must be one of them.
linux_examples=(api own-digest-linux linux-port-holder refused)
windows_examples=(api windows-msi-install windows-msi-uninstall windows-sc-install
                  windows-sc-uninstall windows-port-in-use own-digest-windows)

work=$(mktemp -d /tmp/qz-readme-check.XXXXXX)
cleanups=()
# Runs the registered clean-ups, latest first, whatever the outcome: a
# service, a port holder or an installation must not outlive a failed check.
cleanup() {
  local status=$? i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[i]}" || status=1
  done
  rm -rf -- "$work"
  exit "$status"
}
trap cleanup EXIT

source "$here/check-lib.sh"

# --- the README's code blocks ----------------------------------------------------
# parse_readme: each example's text into $work/examples/NAME; every problem
# with the markers is listed before the test fails.
mkdir -p "$work/examples"
declare -A example_line=()
parse_readme() {
  local n=0 line marker="" marker_line=0 in_block=0 previous_blank=1 file="" name
  local -a problems=()
  local fence='^```'
  local marker_pattern='^<!-- (example|not run): *(.*[^ ]) *-->$'
  while IFS= read -r line || [[ -n $line ]]; do
    n=$((n + 1))
    if ((in_block)); then
      if [[ $line =~ ^\`\`\`[[:space:]]*$ ]]; then
        in_block=0
        previous_blank=0
      elif [[ -n $file ]]; then
        printf '%s\n' "$line" >>"$file"
      fi
      continue
    fi
    if [[ $line =~ $fence || $line =~ ^~~~ ]]; then
      in_block=1
      file=""
      if [[ -z $marker ]]; then
        problems+=("line $n: a code block without a marker (<!-- example: NAME --> or <!-- not run: REASON -->)")
      elif [[ $marker == example:* ]]; then
        name=${marker#example:}
        if [[ ! $name =~ ^[a-z0-9-]+$ ]]; then
          problems+=("line $marker_line: example name '$name' is not of the form [a-z0-9-]+")
        elif [[ -n ${example_line[$name]:-} ]]; then
          problems+=("line $marker_line: example '$name' is marked twice (also line ${example_line[$name]})")
        else
          example_line[$name]=$n
          file=$work/examples/$name
          : >"$file"
        fi
      fi
      marker=""
      continue
    fi
    if [[ $line =~ $marker_pattern ]]; then
      [[ -z $marker ]] || problems+=("line $marker_line: a marker not followed by a code block")
      if [[ ${BASH_REMATCH[1]} == example ]]; then marker="example:${BASH_REMATCH[2]}"; else marker=not-run; fi
      marker_line=$n
      continue
    fi
    if [[ -n $marker ]]; then
      problems+=("line $marker_line: a marker not directly followed by a code block")
      marker=""
    fi
    # Four spaces or a tab after a blank line start an indented code block,
    # which cannot be marked: only fenced blocks are allowed.
    if ((previous_blank)) && [[ $line =~ ^(\ {4}|$'\t')[^[:space:]] ]]; then
      problems+=("line $n: an indented code block; use a fenced block with a marker")
    fi
    if [[ $line =~ ^[[:space:]]*$ ]]; then previous_blank=1; else previous_blank=0; fi
  done <"$readme"
  ((in_block == 0)) || problems+=("the last code block is never closed")
  [[ -z $marker ]] || problems+=("line $marker_line: a marker at the end of the file")

  local known=" ${linux_examples[*]} ${windows_examples[*]} "
  for name in "${!example_line[@]}"; do
    [[ $known == *" $name "* ]] ||
      problems+=("line ${example_line[$name]}: no check runs the example '$name' (tests/check-readme-examples.sh)")
  done
  local -n wanted=${target}_examples
  for name in "${wanted[@]}"; do
    [[ -n ${example_line[$name]:-} ]] || problems+=("the README has no example '$name'")
  done
  if ((${#problems[@]} > 0)); then
    printf '%s\n' "${problems[@]}"
    fail "the README's code blocks are not all marked as run or not run (see above)"
  fi
  ok "every code block of $(basename "$readme") is marked; examples: ${!example_line[*]}"
}

# commands FILE: the commands of an example, NUL-separated: comment and blank
# lines dropped, continuation lines kept with the line they continue.
commands() {
  local line command=""
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ -z $command && $line =~ ^[[:space:]]*(#.*)?$ ]]; then continue; fi
    command+=$line
    if [[ $line == *\\ ]]; then
      command+=$'\n'
      continue
    fi
    printf '%s\0' "$command"
    command=""
  done <"$1"
  [[ -z $command ]] || fail "$(basename "$1"): the last command ends in a continuation"
}

# example NAME [FROM TO]...: the example's text with each FROM replaced by TO.
example() {
  local text
  text=$(<"$work/examples/$1")
  shift
  while (($# >= 2)); do
    text=${text//"$1"/"$2"}
    shift 2
  done
  printf '%s\n' "$text" >"$work/current"
  echo "$work/current"
}

# curl as the examples call it, made to note each reply on standard error
# and to keep the reply's status line and headers in $work/headers (with a
# time limit): the reply body, which the checks read, stays on standard
# output as the reader sees it.
mkdir -p "$work/bin"
cat >"$work/bin/curl" <<SCRIPT
#!/bin/sh
exec $(command -v curl) --silent --show-error --max-time 30 --dump-header '$work/headers' \
  --write-out '%{stderr}curl: reply %{http_code}\n' "\$@"
SCRIPT
chmod +x "$work/bin/curl"

# run_shell DIR COMMAND: runs one command in bash (with -euo pipefail) in DIR;
# its standard output in $work/out, its standard error in $work/err. Fails
# the test when the command fails.
run_shell() {
  local status=0
  printf '$ %s\n' "$2"
  rm -f "$work/headers"
  (cd "$1" && PATH="$work/bin:$PATH" timeout 300 bash -euo pipefail -c "$2") \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  sed 's/^/  | /' "$work/out"
  [[ ! -s $work/out || $(tail -c 1 "$work/out" | od -An -c) == *'\n'* ]] || echo "  (no line feed at the end)"
  sed 's/^/  ! /' "$work/err"
  ((status == 0)) || fail "the command exited with status $status"
}

# expect_reply VERSION: the command made exactly one request, answered 200
# over HTTP/VERSION.
expect_reply() {
  local replies status_line
  replies=$(grep -c '^curl: reply ' "$work/err" || true)
  ((replies == 1)) || fail "expected one reply, got $replies"
  status_line=$(head -n 1 "$work/headers" | tr -d '\r')
  echo "  (reply: $status_line)"
  [[ $status_line =~ ^HTTP/$1\ 200( |$) ]] || fail "expected a 200 over HTTP/$1"
}

# check_api BLOCK: the API example, command by command.
#   /ping    prints the permitted digest
#   /start   prints nothing (launched); its "echo:TEXT" argument makes the
#            demo program write "[TEXT]"
#   /logs    prints the lines of the starts so far, each followed by an
#            empty line; asked again (for up to 10 s) while the newest
#            child has not written yet, as a reader would
#   /stop    prints nothing
# and every reply is a 200 in the HTTP version the command asked for.
check_api() {
  local digest=$1 block=$2 command version expected="" text i
  local -A seen=()
  local -a commands_list
  mapfile -d '' commands_list < <(commands "$block")
  for command in "${commands_list[@]}"; do
    version=1.1
    [[ $command != *--http2-prior-knowledge* ]] || version=2
    [[ $command != *--http1.0* ]] || version=1.0
    case $command in
      *"$base_url/ping"*)
        run_shell "$work" "$command"
        expect_reply "$version"
        [[ $(<"$work/out") == "$digest" ]] || fail "/ping did not print the permitted digest $digest"
        seen[ping]=1
        ;;
      *"$base_url/start"*)
        run_shell "$work" "$command"
        expect_reply "$version"
        [[ ! -s $work/out ]] || fail "/start printed something: the program was not launched"
        [[ $command =~ \"echo:([^\"]*)\" ]] || fail "this check needs the start's argument to be \"echo:TEXT\""
        text="[${BASH_REMATCH[1]}]"$'\n'
        # Each captured line is one entry of the log; the entries are
        # joined with line feeds.
        expected+=${expected:+$'\n'}$text
        seen[start$version]=1
        ;;
      *"$base_url/logs"*)
        printf '%s' "$expected" >"$work/expected"
        for ((i = 0; ; i++)); do
          run_shell "$work" "$command"
          expect_reply "$version"
          ! cmp -s "$work/out" "$work/expected" || break
          ((i < 50)) || fail "/logs did not show the demo program's lines: $(printf '%q' "$expected")"
          echo "  (not all of the child's lines yet; asking again)"
          sleep 0.2
        done
        seen[logs]=1
        ;;
      *"$base_url/stop"*)
        run_shell "$work" "$command"
        expect_reply "$version"
        [[ ! -s $work/out ]] || fail "/stop printed something"
        seen[stop]=1
        ;;
      *) fail "the API example has a command this check does not know: $command" ;;
    esac
    ok "as expected"
  done
  # Without these the example would no longer show what the README says.
  for i in ping start1.1 start2 logs stop; do
    [[ -n ${seen[$i]:-} ]] || fail "the API example lost its $i request"
  done
}

# check_configure DIR DIGEST: a configured build in DIR permits DIGEST.
check_configure() {
  grep -qx "ALLOWED_DIGEST:STRING=$2" "$1/CMakeCache.txt" ||
    fail "$1/CMakeCache.txt has not ALLOWED_DIGEST=$2"
  grep -q "$2" "$1/generated/qz_permitted_digest.cpp" ||
    fail "the generated source does not hold the digest $2"
  ok "the build in $1 permits $2"
}

# --- Linux ------------------------------------------------------------------------
linux_checks() {
  : "${QZ_SERVICE_BINARY:?}" "${QZ_SUPERVISOR:?}" "${QZ_DEMO_CHILD:?}" "${QZ_STATE:?}"
  local digest demo=$QZ_DEMO_CHILD state=$QZ_STATE line
  digest=$(sha256sum "$demo" | cut -c1-64)

  step "the service under qz-supervise"
  mkdir -p "$state"
  QZ_TARGET=linux "$here/blackbox/service-ctl.sh" start "$state" || fail "the service did not start"
  cleanups+=("QZ_TARGET=linux '$here/blackbox/service-ctl.sh' stop '$state'")

  step "example api (line ${example_line[api]})"
  check_api "$digest" "$(example api /path/to/demo-child "$demo")"

  step "example refused (line ${example_line[refused]})"
  # A start the service refuses first, so that its log shows one.
  run_shell "$work" "curl -X POST -H 'Content-Type: application/json' -d '{\"path\":\"$readme\",\"arg\":\"\"}' $base_url/start"
  grep -q "is: $(sha256sum "$readme" | cut -c1-64)\..*hash: $digest\.$" "$work/out" ||
    fail "the refusal does not name both digests"
  local -a lines
  mapfile -d '' lines < <(commands "$(example refused /path/to/program "$demo")")
  ((${#lines[@]} == 2)) || fail "the example refused should have two commands, not ${#lines[@]}"
  run_shell "$work" "${lines[0]}"
  [[ $(cut -c1-64 "$work/out") == "$digest" ]] || fail "sha256sum did not print the program's digest"
  run_shell "$work" "${lines[1]}"
  [[ $(<"$work/out") == "$digest" ]] || fail "GET /ping did not print the permitted digest"
  ok "the program's digest and GET /ping agree: $digest"

  step "example linux-port-holder (line ${example_line[linux-port-holder]})"
  mapfile -d '' lines < <(commands "$(example linux-port-holder)")
  ((${#lines[@]} == 1)) || fail "expected one command"
  run_shell "$work" "${lines[0]}"
  grep -q "127.0.0.1:$port .*users:((\"qz-helper-servi\"" "$work/out" ||
    fail "ss does not name the service as the holder of the port"
  ok "ss names the service"

  step "a second service finds the port taken"
  local status=0
  timeout 30 "$QZ_SUPERVISOR" "$QZ_SERVICE_BINARY" >"$work/second.log" 2>&1 </dev/null || status=$?
  sed 's/^/  | /' "$work/second.log"
  ((status == 1)) || fail "qz-supervise exited with $status, not 1"
  grep -qx "<3>error binding to 127.0.0.1:$port: error creating server listener: Address already in use (os error 98)" \
    "$work/second.log" || fail "the service did not log the bind error"
  grep -qx "qz-supervise: service exited with code 1" "$work/second.log" ||
    fail "the service did not exit with code 1"
  ! grep -q "service ready" "$work/second.log" || fail "the service reported ready"
  ok "exit code 1, the bind error logged, never ready"

  step "the service's log"
  sed 's/^/  | /' "$state/service.log"
  local -a logged=(
    "<6>qzHelperService $QZ_VERSION listening on 127.0.0.1:$port for up to [0-9]+ connections, [0-9]+ for any one account; the permitted program has the SHA-256 digest $digest"
    "<6>launched $demo, pid [0-9]+; asked by root \\(uid 0(, pid [0-9]+)?\\)"
    "<6>stopped the child, pid [0-9]+; asked by root \\(uid 0(, pid [0-9]+)?\\)"
    "<6>capture of the standard error of pid [0-9]+ ended: .+"
    "<4>refused to start $readme: its SHA-256 is [0-9a-f]{64}, the permitted program's is $digest; asked by root \\(uid 0(, pid [0-9]+)?\\)"
  )
  for line in "${logged[@]}"; do
    grep -qxE -- "$line" "$state/service.log" || fail "the log has no line like: $line"
  done
  ok "the log has each event the examples caused, with its priority prefix"

  step "example own-digest-linux (line ${example_line[own-digest-linux]})"
  mapfile -d '' lines < <(commands "$(example own-digest-linux /path/to/program "$demo" build/own "$work/own")")
  ((${#lines[@]} == 1)) || fail "expected one command"
  run_shell "$source_dir" "${lines[0]}"
  check_configure "$work/own" "$digest"
  # What scripts/run-service.sh relies on: the service preset builds no tests.
  grep -qx "QZ_BUILD_TESTS:BOOL=OFF" "$work/own/CMakeCache.txt" || fail "the service preset builds the tests"
  ok "the service preset builds no tests"

  step "an upper-case digest is refused"
  status=0
  (cd "$source_dir" && cmake --preset service -B "$work/upper" "-DALLOWED_DIGEST=${digest^^}") \
    >"$work/upper.log" 2>&1 || status=$?
  ((status != 0)) || fail "CMake took the upper-case digest ${digest^^}"
  grep -q "ALLOWED_DIGEST must be exactly 64 lowercase hexadecimal digits" "$work/upper.log" ||
    { cat "$work/upper.log"; fail "CMake failed, but not for the digest"; }
  ok "CMake refuses ${digest^^}"

  step "scripts/run-service.sh builds only what running needs"
  # Its one configure is the service preset and its one build names the
  # service, the supervisor and the demo program: nothing else.
  local script=$source_dir/scripts/run-service.sh
  grep -E '^[^#]*cmake ' "$script" | sed 's/^/  | /'
  [[ $(grep -cE '^[^#]*cmake ' "$script") == 2 ]] || fail "run-service.sh should run cmake twice"
  grep -qE '^cmake --preset service( |$)' "$script" || fail "run-service.sh does not configure the service preset"
  grep -qxE 'cmake --build --preset service --target qz-helper-service qz-supervise demo-child' "$script" ||
    fail "run-service.sh does not build exactly qz-helper-service, qz-supervise and demo-child"
  ok "the service preset; the targets qz-helper-service, qz-supervise and demo-child"
}

# --- Windows, under Wine ------------------------------------------------------------
# run_cmd DIR LINE: one line of a cmd.exe example, run by Wine's cmd.exe in
# DIR from a script file of its own (cmd.exe reads the line as it is, quotes
# and all); its output in $work/out. Returns the line's exit code.
run_cmd() {
  local script=$work/line.cmd status=0
  printf '@%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$2" >"$script"
  printf '> %s\n' "$2"
  # Output to files, never a pipe: a Wine process may hand its output on to
  # the session, which would hold a pipe open (tests/wine/wine-env.sh).
  (cd "$1" && timeout 120 wine cmd /c "$(wine_winpath "$script")") \
    >"$work/out" 2>>"$QZ_WINE_LOG" </dev/null || status=$?
  tr -d '\r' <"$work/out" | sed '/^$/d; s/^/  | /'
  echo "  exit code $status"
  return "$status"
}

# run_cmd_example NAME DIR: every line of a cmd.exe example must succeed
# (`sc.exe stop` too: the service reports its stop).
run_cmd_example() {
  local -a lines
  local line
  mapfile -d '' lines < <(commands "$work/examples/$1")
  ((${#lines[@]} > 0)) || fail "the example $1 has no commands"
  for line in "${lines[@]}"; do
    run_cmd "$2" "$line" || fail "the line failed"
  done
}

# The port holder of windows-port-in-use: ended by its pid, once; the pid is
# forgotten when it has been reaped, so no later process of that pid is hit.
holder=""
stop_holder() {
  [[ -n $holder ]] || return 0
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}

service_registered() { quiet_wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\qzHelperService'; }
service_gone() { ! service_registered; }
install_dir_gone() { [[ ! -e $install_dir ]]; }
source_registered() {
  quiet_wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qzHelperService'
}
ping_is() { [[ $(curl -s -m 10 "$base_url/ping") == "$1" ]]; }
# stopped_for_port_in_use: sc query shows the service stopped, with the
# exit code of a listener that found its address in use.
# Running as the service manager sees it: the service serves a moment
# before it reports RUNNING, and until then a stop is refused.
service_running() { wine_tool sc query qzHelperService | grep -q 'STATE *: 4 *RUNNING'; }
stopped_for_port_in_use() {
  local state
  state=$(wine_tool sc query qzHelperService)
  grep -q 'STATE *: 1 *STOPPED' <<<"$state" && grep -qE 'WIN32_EXIT_CODE *: 10048( |$)' <<<"$state"
}

windows_checks() {
  : "${QZ_MSI:?}" "${QZ_SERVICE_EXE:?}" "${QZ_DEMO_CHILD_LOCAL:?}" "${WINEPREFIX:?}"
  # shellcheck source=SCRIPTDIR/wine/wine-env.sh
  source "$source_dir/tests/wine/wine-env.sh"
  local digest demo_windows msi_dir install_dir
  digest=$(sha256sum "$QZ_DEMO_CHILD_LOCAL" | cut -c1-64)
  demo_windows=$(wine_winpath "$QZ_DEMO_CHILD_LOCAL")
  msi_dir=$(dirname "$QZ_MSI")
  install_dir="$WINEPREFIX/drive_c/Program Files/qzHelperService"

  step "no qzHelperService before the examples"
  # The black-box suites and the package test leave their registration.
  quiet_wine sc stop qzHelperService || true
  quiet_wine sc delete qzHelperService || true
  wait_for 10 service_gone || fail "the earlier registration does not go away"
  wait_for 30 port_closed || fail "127.0.0.1:$port is held by another program"
  [[ ! -e $install_dir ]] || fail "$install_dir exists already"
  # Whatever fails below, the prefix is left without the service.
  cleanups+=("windows_cleanup")

  step "example windows-msi-install (line ${example_line[windows-msi-install]})"
  # The README names the MSI the build makes: a new version must update it.
  grep -qF "msiexec /i $(basename "$QZ_MSI") /qn" "$work/examples/windows-msi-install" ||
    fail "the example does not install $(basename "$QZ_MSI")"
  run_cmd_example windows-msi-install "$msi_dir"
  wait_for 60 port_open || fail "the installed service does not serve"
  cmp "$install_dir/qz-helper-service.exe" "$QZ_SERVICE_EXE" || fail "the installed program is not the build's"
  ok "installed from the MSI, and serving"

  step "example api (line ${example_line[api]}), against the installed service"
  # The Windows path, with its backslashes doubled as JSON wants them.
  check_api "$digest" "$(example api /path/to/demo-child "${demo_windows//\\/\\\\}")"

  step "example windows-msi-uninstall (line ${example_line[windows-msi-uninstall]})"
  grep -qF "msiexec /x $(basename "$QZ_MSI") /qn" "$work/examples/windows-msi-uninstall" ||
    fail "the example does not uninstall $(basename "$QZ_MSI")"
  run_cmd_example windows-msi-uninstall "$msi_dir"
  wait_for 30 port_closed || fail "the service still serves after the uninstall"
  wait_for 10 service_gone || fail "the service is still registered"
  ! source_registered || fail "the Event Log source is still registered"
  # The service's process may still be ending when its port has closed;
  # its program file goes once the process has let go of it.
  wait_for 10 install_dir_gone || fail "$install_dir is still there"
  ok "stopped, and the service, its source and its folder are gone"

  step "example windows-sc-install (line ${example_line[windows-sc-install]})"
  # As the README says: the program copied to its folder first.
  mkdir -p "$install_dir"
  cp "$QZ_SERVICE_EXE" "$install_dir/qz-helper-service.exe"
  echo "copied $(basename "$QZ_SERVICE_EXE") to C:\\Program Files\\qzHelperService"
  run_cmd_example windows-sc-install "$msi_dir"
  wait_for 60 port_open || fail "the service registered by hand does not serve"
  wait_for 10 ping_is "$digest" || fail "GET /ping did not answer the permitted digest"
  source_registered || fail "no Event Log source"
  ok "registered by hand, and serving: GET /ping answers $digest"

  step "example windows-port-in-use (line ${example_line[windows-port-in-use]})"
  quiet_wine sc stop qzHelperService || true
  wait_for 30 port_closed || fail "the service still serves after sc stop"
  # A Linux program holds the port; the service then cannot listen.
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 1, ReuseAddr => 1)
      or die "cannot listen: $!\n";
    print "listening\n"; STDOUT->flush; sleep 300;' "$port" >"$work/holder.log" 2>&1 &
  holder=$!
  cleanups+=(stop_holder)
  wait_for 10 grep -q listening "$work/holder.log" || { cat "$work/holder.log"; fail "could not hold the port"; }
  echo "127.0.0.1:$port held by a Linux program (pid $holder)"
  quiet_wine sc start qzHelperService || true
  wait_for 30 stopped_for_port_in_use || fail "the service did not stop with exit code 10048"
  local -a lines
  mapfile -d '' lines < <(commands "$work/examples/windows-port-in-use")
  ((${#lines[@]} == 1)) || fail "expected one command"
  run_cmd "$msi_dir" "${lines[0]}" || fail "the line failed"
  tr -d '\r' <"$work/out" | grep -q 'STATE *: 1 *STOPPED' || fail "sc query does not show the service stopped"
  tr -d '\r' <"$work/out" | grep -qE 'WIN32_EXIT_CODE *: 10048( |$)' || fail "sc query does not show exit code 10048"
  stop_holder
  ok "STOPPED, WIN32_EXIT_CODE 10048"

  step "example windows-sc-uninstall (line ${example_line[windows-sc-uninstall]})"
  quiet_wine sc start qzHelperService || true
  wait_for 60 port_open || fail "the service does not serve again once the port is free"
  wait_for 30 service_running || fail "the service serves but is not reported running"
  run_cmd_example windows-sc-uninstall "$msi_dir"
  wait_for 30 port_closed || fail "the service still serves after the removal"
  wait_for 10 service_gone || fail "the service is still registered"
  ! source_registered || fail "the Event Log source is still registered"
  rm -rf -- "$install_dir"
  ok "stopped, and the service and its source are gone"

  step "example own-digest-windows (line ${example_line[own-digest-windows]})"
  mapfile -d '' lines < <(commands "$(example own-digest-windows /path/to/program.exe "$QZ_DEMO_CHILD_LOCAL" \
    build/windows-own "$work/windows-own")")
  ((${#lines[@]} == 1)) || fail "expected one command"
  run_shell "$source_dir" "${lines[0]}"
  check_configure "$work/windows-own" "$digest"
}

# Leaves the prefix as the examples found it: no service, no source, no
# program folder.
windows_cleanup() {
  quiet_wine sc stop qzHelperService || true
  if [[ -f $QZ_MSI ]]; then quiet_wine msiexec /x "$(wine_winpath "$QZ_MSI")" /qn || true; fi
  quiet_wine sc delete qzHelperService || true
  quiet_wine reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qzHelperService' /f || true
  rm -rf -- "$WINEPREFIX/drive_c/Program Files/qzHelperService"
  wait_for 30 port_closed
}

[[ $target == linux || $target == windows ]] || fail "unknown target '$target'"
step "the code blocks of $readme"
parse_readme
"${target}_checks"
echo
echo "README examples passed ($target)"
