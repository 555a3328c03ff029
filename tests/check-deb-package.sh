#!/usr/bin/env bash
# The Debian package of a Linux build, from building to purging, without
# touching this machine's own installation:
#   1. builds it with CPack (what `--target package` runs) and shows it;
#   2. installs it with dpkg into a throw-away root that has a dpkg database
#      of its own (holding this machine's records of the packages the .deb
#      depends on, so dpkg checks the dependencies against them) and
#      systemd's units; the maintainer scripts run outside the root with
#      DPKG_ROOT naming it, so they find no running systemd and only enable
#      the unit by its links;
#   3. checks the files, the programs' versions, the enable link, and the
#      unit with systemd-analyze verify inside the root;
#   4. removes it (the unit disabled, the files gone), purges it and checks
#      that the root is as it was before;
#   5. runs the maintainer scripts as on a machine where systemd runs (a
#      private /run holding /run/systemd/system, and stand-ins for
#      systemctl, deb-systemd-helper and deb-systemd-invoke that record
#      their calls) and checks the calls;
#   6. installs the build with `cmake --install --prefix` into a scratch
#      prefix and checks that nothing lands outside it.
# It also checks that the packaged service permits PERMITTED (the build's
# ALLOWED_DIGEST; empty: the demo program's digest) and never the tests'
# child program, which can do more than write, wait and exit.
# The output is the transcript of all of it.
#
#   check-deb-package.sh BUILD_DIR VERSION [PERMITTED]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/check-lib.sh"
build=$1
version=$2
permitted=${3:-$(sha256sum "$build/demo-child" | cut -c1-64)}
unit=qz-helper-service.service
work=$(mktemp -d /tmp/qz-deb-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Every file and directory of the root but dpkg's own database.
listing() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort); }

step "build the package"
cpack --config "$build/CPackConfig.cmake" -B "$work/out"
debs=("$work"/out/qz-helper-service_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
[[ $(dpkg-deb -f "$deb" Package) == qz-helper-service ]] || fail "the package's name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"
# dpkg-shlibdeps fills Depends in; without it the list would be empty.
[[ $(dpkg-deb -f "$deb" Depends) == *"libc6 (>= "* ]] || fail "Depends does not name the C library"

step "a throw-away root"
root=$work/root
# What a Debian system with systemd has before the package comes: systemd's
# units and its directories for enable links and their records.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/lib/systemd" \
  "$root/etc/systemd/system" "$root/var/lib/systemd"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
: >"$root/var/lib/dpkg/status"
for name in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/^ *//; s/[ (].*//'); do
  if dpkg-query -s "$name" >>"$root/var/lib/dpkg/status" 2>/dev/null; then
    echo >>"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
    echo "recorded as installed: $name"
  fi
done
listing >"$work/before"
in_root() { dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless "$@"; }
query() { dpkg-query --admindir="$root/var/lib/dpkg" "$@"; }

step "install: dpkg -i $(basename "$deb")"
in_root -i "$deb"
query -L qz-helper-service

step "check what it installed"
[[ $(query -W -f='${Status}' qz-helper-service) == "install ok installed" ]] ||
  fail "dpkg does not record the package as installed"
[[ $("$root/usr/sbin/qz-helper-service" --version) == "qz-helper-service $version" ]] ||
  fail "/usr/sbin/qz-helper-service --version"
[[ $("$root/usr/bin/qz-supervise" --version) == "qz-supervise $version" ]] ||
  fail "/usr/bin/qz-supervise --version"
# The digest is a constant of the program, so its text is in the binary.
grep -q "$permitted" "$root/usr/sbin/qz-helper-service" ||
  fail "the packaged service does not permit $permitted"
if [[ -f $build/test-child ]]; then
  test_child=$(sha256sum "$build/test-child" | cut -c1-64)
  ! grep -q "$test_child" "$root/usr/sbin/qz-helper-service" ||
    fail "the packaged service permits the tests' child program"
fi
echo "the packaged service permits $permitted, and not the tests' child program"
grep -qx 'ExecStart=/usr/sbin/qz-helper-service' "$root/lib/systemd/system/$unit" ||
  fail "the unit does not start /usr/sbin/qz-helper-service"
link=$root/etc/systemd/system/multi-user.target.wants/$unit
[[ -L $link && $(readlink "$link") == "/lib/systemd/system/$unit" ]] ||
  fail "postinst did not enable the unit"
echo "enabled: ${link#"$root"} -> $(readlink "$link")"
systemd-analyze verify --root="$root" "$unit"
echo "systemd-analyze verify --root: $unit is valid"
# The events' explanations: in the catalog directory, where the journal's
# own tools (what systemd's trigger runs on an install) read them, so that
# journalctl -x shows each event's entry.
catalog=$root/usr/lib/systemd/catalog/qz-helper-service.catalog
[[ -f $catalog ]] || fail "the catalog is not in /usr/lib/systemd/catalog"
journalctl --root="$root" --update-catalog
ids=$(sed -n 's/^-- \([0-9a-f]\{32\}\)$/\1/p' "$catalog")
(($(wc -w <<<"$ids") == 10)) || fail "the catalog has $(wc -w <<<"$ids") entries, not one for each of the 10 kinds"
listed=$(journalctl --root="$root" --list-catalog)
for id in $ids; do
  grep -q "^$id qzHelperService: " <<<"$listed" || fail "the journal's catalog does not list $id"
done
shown=$(journalctl --root="$root" --dump-catalog 46eee9a8b8cd4d339e5ee016a6857c0c)
grep -q '^Subject: qzHelperService launched the permitted program$' <<<"$shown" ||
  fail "the journal does not show the launch's entry: $shown"
echo "the journal's catalog explains the $(wc -w <<<"$ids") kinds of event, e.g.:"
printf '%s\n' "$shown" | head -n 3
# The database is the journal's, made here only to read the catalog back.
rm -f "$root/var/lib/systemd/catalog/database"
rmdir "$root/var/lib/systemd/catalog" 2>/dev/null || true

step "remove: dpkg -r qz-helper-service"
in_root -r qz-helper-service
[[ ! -e $link && ! -L $link ]] || fail "the unit is still enabled after the removal"
[[ ! -e $root/usr/sbin/qz-helper-service ]] || fail "the program is still there after the removal"
echo "disabled, and the files are gone"

step "purge: dpkg --purge qz-helper-service"
in_root --purge qz-helper-service
status=$(query -W -f='${Status}' qz-helper-service 2>/dev/null || true)
[[ $status != *" installed" ]] || fail "dpkg still records the package as installed"
listing >"$work/after"
diff "$work/before" "$work/after" || fail "the purge left the root changed (diff above)"
echo "the root is as before the install"

step "the maintainer scripts where systemd runs"
dpkg-deb -e "$deb" "$work/control"
mkdir "$work/stand-ins"
for command in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$work/calls" >"$work/stand-ins/$command"
  chmod +x "$work/stand-ins/$command"
done
# run_script NAME ARGUMENT...: a copy of the script that looks for a
# running systemd in a directory of the test's own (which says it runs);
# its calls land in $work/calls. A copy, not a mount over /run: that needs
# a mount namespace, which a chroot cannot make.
mkdir -p "$work/run/systemd/system" "$work/scripts"
run_script() {
  : >"$work/calls"
  grep -q '/run/systemd/system' "$work/control/$1" || fail "$1 no longer looks for /run/systemd/system"
  sed "s|/run/systemd/system|$work/run/systemd/system|g" "$work/control/$1" >"$work/scripts/$1"
  env -u DPKG_ROOT PATH="$work/stand-ins:$PATH" sh "$work/scripts/$1" "${@:2}"
  echo "$* -> $(paste -sd ';' "$work/calls")"
}
expect_calls() {
  if (($# == 0)); then
    [[ ! -s $work/calls ]] || fail "expected no calls"
  else
    diff <(printf '%s\n' "$@") "$work/calls" || fail "unexpected calls (diff above)"
  fi
}
run_script postinst configure
expect_calls "deb-systemd-helper --quiet was-enabled $unit" "deb-systemd-helper enable $unit" \
  "systemctl --system daemon-reload" "deb-systemd-invoke start $unit"
run_script postinst configure 1.0.0
expect_calls "deb-systemd-helper --quiet was-enabled $unit" "deb-systemd-helper enable $unit" \
  "systemctl --system daemon-reload" "deb-systemd-invoke restart $unit"
run_script prerm upgrade "$version"
expect_calls
run_script prerm remove
expect_calls "deb-systemd-invoke stop $unit"
run_script postrm remove
expect_calls "deb-systemd-helper purge $unit" "systemctl --system daemon-reload"

step "cmake --install --prefix stays inside the prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix"
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[[ -z $outside ]] || fail "installed outside the prefix: $outside"
[[ -f $prefix/lib/systemd/system/$unit ]] || fail "the unit is not in $prefix/lib/systemd/system"
echo "every file is under $prefix"
echo "package test passed"
