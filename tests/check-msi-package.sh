#!/usr/bin/env bash
# The Windows installer under Wine, from install to uninstall:
#   1. shows what the MSI holds for the service (msiinfo), the recovery
#      actions included;
#   2. deletes any qzHelperService registration left by the black-box suites:
#      the installer must create the service itself;
#   3. installs it (msiexec /i /qn) and checks the program under
#      C:\Program Files\qzHelperService (the build's own), the service's
#      registry key (own process, automatic start, normal error control, its
#      description and program) and the Event Log source (EventMessageFile
#      naming the program, TypesSupported 7);
#   4. sets the recovery actions with packaging/windows/service-recovery.cmd:
#      Wine's msiexec runs MsiConfigureServices but ignores the table it
#      applies on Windows (MsiServiceConfigFailureActions), and Wine's sc
#      keeps no failure actions that could be read back, so this shows only
#      that the script runs against the installed service;
#   5. starts the installed service and checks that it serves;
#   6. uninstalls it (msiexec /x /qn) and checks that the service was
#      stopped and that the program, its folder, the service and the event
#      source are gone.
# Needs the Wine session up (CTest's fixture wine). The output is the
# transcript; msiexec's own logs are shown when it fails.
#
# The installed service must permit PERMITTED (the build's ALLOWED_DIGEST;
# empty: the demo program beside SERVICE_EXE), never the tests' child
# program, which can do more than write, wait and exit.
#
#   check-msi-package.sh MSI SERVICE_EXE VERSION [PERMITTED]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
msi=$1
exe=$2
version=$3
permitted=${4:-$(sha256sum "$(dirname "$exe")/demo-child.exe" | cut -c1-64)}
source "$here/wine/wine-env.sh"
source "$here/check-lib.sh"

service_key='HKLM\SYSTEM\CurrentControlSet\Services\qzHelperService'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qzHelperService'
program='C:\Program Files\qzHelperService\qz-helper-service.exe'
install_dir="$WINEPREFIX/drive_c/Program Files/qzHelperService"
msi_windows=$(wine_winpath "$msi")
work=$(mktemp -d /tmp/qz-msi-check.XXXXXX)
installed=0
# A failed check must not leave the product installed in the shared prefix.
cleanup() {
  if ((installed)); then
    wine msiexec /x "$msi_windows" /qn </dev/null >>"$QZ_WINE_LOG" 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# reg_query ARGUMENT...: `wine reg query`, its output without carriage
# returns (tried again when Wine fails to start reg.exe at all: wine_tool).
reg_query() { wine_tool reg query "$@"; }
key_exists() { reg_query "$1" >/dev/null; }
show_key() { reg_query "$1" | sed '/^$/d'; }
# value KEY NAME: "TYPE DATA" of one registry value, empty when it is missing.
value() {
  reg_query "$1" /v "$2" | awk -v name="$2" '$1 == name { $1 = ""; sub(/^ +/, ""); print }' || true
}
expect_value() {
  local got
  got=$(value "$1" "$2")
  [[ $got == "$3" ]] || fail "$1 $2 is '$got', not '$3'"
}
service_gone() { ! key_exists "$service_key"; }
# run_msiexec /i|/x LOG_NAME: msiexec on the package, without a user
# interface; its log is shown when it fails.
run_msiexec() {
  local log=$work/$2.log status=0
  wine msiexec "$1" "$msi_windows" /qn /l*v "$(wine_winpath "$log")" </dev/null \
    >>"$QZ_WINE_LOG" 2>&1 || status=$?
  echo "wine msiexec $1 $(basename "$msi") /qn: exit code $status"
  if ((status != 0)); then
    tr -d '\r' <"$log" | tail -n 60
    fail "msiexec $1"
  fi
}

step "the package: $(basename "$msi")"
msiinfo export "$msi" Property | grep -E '^Product(Name|Version)'
[[ $(msiinfo export "$msi" Property | tr -d '\r' | awk '$1 == "ProductVersion" { print $2 }') == "$version" ]] ||
  fail "ProductVersion is not $version"
for table in ServiceInstall ServiceControl Registry MsiServiceConfigFailureActions; do
  msiinfo export "$msi" "$table" | tail -n +4 | sed "s/^/$table: /"
done
msiinfo export "$msi" MsiServiceConfigFailureActions |
  grep -P '^RestartOnFailure\tqzHelperService\t1\t86400\t\t\t1\[~\]1\[~\]1\t5000\[~\]5000\[~\]60000\tServiceExecutable' >/dev/null ||
  fail "the package lacks its recovery actions"
msiinfo export "$msi" InstallExecuteSequence | grep -P '^MsiConfigureServices\t' >/dev/null ||
  fail "the package does not apply its recovery actions (no MsiConfigureServices)"

step "no qzHelperService before the install"
quiet_wine sc stop qzHelperService || true
quiet_wine sc delete qzHelperService || true
wait_for 10 service_gone || fail "the earlier registration does not go away"
! key_exists "$source_key" || fail "an Event Log source qzHelperService is registered already"
[[ ! -e $install_dir ]] || fail "$install_dir exists already"

step "install: wine msiexec /i $(basename "$msi") /qn"
installed=1
run_msiexec /i install
ls -l "$install_dir"
cmp "$install_dir/qz-helper-service.exe" "$exe" || fail "the installed program is not the build's"
show_key "$service_key"
expect_value "$service_key" Type "REG_DWORD 0x10"
expect_value "$service_key" Start "REG_DWORD 0x2"
expect_value "$service_key" ErrorControl "REG_DWORD 0x1"
[[ $(value "$service_key" Description) == "REG_SZ Runs one permitted program for local clients"* ]] ||
  fail "the service has no description"
# Windows writes the path quoted (it has a space), Wine as it is.
[[ $(value "$service_key" ImagePath | tr -d '"') == "REG_SZ $program" ]] ||
  fail "the service does not run $program"
show_key "$source_key"
expect_value "$source_key" EventMessageFile "REG_SZ $program"
expect_value "$source_key" TypesSupported "REG_DWORD 0x7"

step "recovery actions: packaging/windows/service-recovery.cmd"
wine cmd /c "$(wine_winpath "$here/../packaging/windows/service-recovery.cmd")" </dev/null \
  2>>"$QZ_WINE_LOG" | tr -d '\r' || fail "service-recovery.cmd failed"
echo "service-recovery.cmd: exit code 0"

step "the installed service runs"
wait_for 60 port_closed || fail "127.0.0.1:47890 is held by another program"
quiet_wine sc start qzHelperService || fail "sc start qzHelperService"
wait_for 60 port_open || fail "the installed service does not serve"
wine_tool sc query qzHelperService | grep 'STATE *: 4 *RUNNING' >/dev/null ||
  fail "the service control manager does not show qzHelperService running"
digest=$(curl -s -m 10 http://127.0.0.1:47890/ping)
[[ $digest == "$permitted" ]] || fail "GET /ping answered '$digest', not $permitted"
echo "GET /ping: $digest"
test_child=$(dirname "$exe")/test-child.exe
if [[ -f $test_child ]]; then
  [[ $digest != $(sha256sum "$test_child" | cut -c1-64) ]] ||
    fail "the installed service permits the tests' child program"
  echo "not the tests' child program"
fi

step "uninstall: wine msiexec /x $(basename "$msi") /qn"
run_msiexec /x uninstall
installed=0
wait_for 30 port_closed || fail "the service still serves after the uninstall"
echo "the service was stopped"
wait_for 10 service_gone || fail "the service is still registered"
! key_exists "$source_key" || fail "the Event Log source is still registered"
[[ ! -e $install_dir ]] || fail "$install_dir is still there"
echo "the program, its folder, the service and the Event Log source are gone"
echo "package test passed"
