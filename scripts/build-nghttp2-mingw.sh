#!/usr/bin/env bash
# Build nghttp2's library for 64-bit Windows as a static MinGW archive and
# install it under a prefix:
#
#   scripts/build-nghttp2-mingw.sh [PREFIX]     (default: build/deps/nghttp2-mingw)
#
# Debian ships no MinGW build of nghttp2, so it is compiled from Debian's own
# source package: the same upstream version and the same security patches as
# the Linux build links against. The result is what the top-level CMake
# project expects as NGHTTP2_ROOT (include/nghttp2/nghttp2.h, lib/libnghttp2.a).
#
# Needs the packages cmake, dpkg-dev, gcc-mingw-w64-x86-64-posix and
# g++-mingw-w64-x86-64-posix. The source package is found through this
# machine's own apt sources: each binary entry ("deb") is looked up as a
# source entry ("deb-src") with the same URIs, suites and components, in an
# apt state of the script's own, so the system's configuration and indexes
# are left as they are.
#
# Environment:
#   QZ_NGHTTP2_KEEP_WORKDIR=1   keep the temporary source/build tree (for debugging)
set -euo pipefail

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd -- "$script_dir/.." && pwd)
toolchain="$repo_root/cmake/mingw-w64-x86_64.cmake"

# A relative PREFIX given on the command line is taken relative to the
# caller's directory, like any other path argument; only the default is
# anchored to the repository.
prefix=${1:-$repo_root/build/deps/nghttp2-mingw}
prefix=$(realpath -m -- "$prefix")

log() { printf 'build-nghttp2-mingw: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Already installed: nothing to do. Checked before anything else so that
# repeated CI runs cost nothing and need neither root nor the network.
if [[ -f $prefix/include/nghttp2/nghttp2.h && -f $prefix/lib/libnghttp2.a ]]; then
  log "already installed in $prefix"
  exit 0
fi

[[ -f $toolchain ]] || die "toolchain file not found: $toolchain"
for tool in cmake apt-get dpkg-source x86_64-w64-mingw32-gcc-posix; do
  command -v "$tool" >/dev/null || die "'$tool' not found (install cmake, dpkg-dev, gcc-mingw-w64-x86-64-posix)"
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/nghttp2-mingw.XXXXXX")
if [[ ${QZ_NGHTTP2_KEEP_WORKDIR:-0} == 1 ]]; then
  log "work directory kept: $workdir"
else
  trap 'rm -rf -- "$workdir"' EXIT
fi

# --- source entries, derived from this machine's binary entries ---------------
# deb822 stanzas (*.sources) whose Types include "deb" are repeated with
# "Types: deb-src"; one-line entries ("deb [options] URI suite components")
# become "deb-src ..." lines. Disabled stanzas (Enabled: no) stay out.
apt_state=$workdir/apt
mkdir -p "$apt_state/parts" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
derive_source_entries() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n"; IGNORECASE = 1 }
      /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t\n]|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
        sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
      }' "$file" >>"$apt_state/parts/derived.sources"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$apt_state/parts/derived.list"
  done
}
derive_source_entries
if [[ ! -s $apt_state/parts/derived.sources && ! -s $apt_state/parts/derived.list ]]; then
  die "this machine has no apt sources to derive source entries from"
fi
apt_options=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_state/parts"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache"
)
# apt drops privileges to _apt for downloads; let it write here so it does
# not fall back to an unsandboxed download with a warning.
if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
  chown -R _apt "$apt_state" "$workdir"
fi
log "reading the source indexes of this machine's apt sources"
apt-get "${apt_options[@]}" -qq update || die "apt-get update of the derived source entries failed"

# --- fetch and unpack ----------------------------------------------------------
cd "$workdir"
log "downloading the nghttp2 source package"
apt-get "${apt_options[@]}" source --download-only -qq nghttp2

shopt -s nullglob
dscs=(nghttp2_*.dsc)
shopt -u nullglob
(( ${#dscs[@]} == 1 )) || die "expected exactly one nghttp2 .dsc, found ${#dscs[@]}"
log "unpacking ${dscs[0]}"
# dpkg-source applies Debian's patches (CVE fixes) on top of the upstream
# tarball; a plain tar extraction would silently drop them. The .dsc's own
# signature cannot be checked without debian-keyring, which is fine: apt
# already verified every file's checksum against the signed archive index.
dpkg-source -x "${dscs[0]}" src >unpack.log 2>&1 \
  || { cat unpack.log >&2; die "dpkg-source -x failed"; }

# CMake option names differ between nghttp2 releases (ENABLE_STATIC_LIB /
# ENABLE_SHARED_LIB are the 1.5x names; newer ones use BUILD_STATIC_LIBS).
# Fail loudly if the package ever moves to names this script does not pass,
# instead of producing a shared-only build.
for opt in ENABLE_LIB_ONLY ENABLE_STATIC_LIB ENABLE_SHARED_LIB; do
  grep -qs "option($opt " src/CMakeOptions.txt src/CMakeLists.txt \
    || die "this nghttp2 version has no CMake option $opt; update the script"
done

# --- configure, build, install -------------------------------------------------
# HAVE_CLOCK_GETTIME is forced off: MinGW has both clock_gettime (from
# winpthreads) and GetTickCount64, and with both detected this version's
# lib/nghttp2_time.c (added by Debian's CVE-2023-44487 backport) calls a
# time_now_sec() fallback it never defines, leaving an undefined symbol in the
# archive that only shows up when a program links nghttp2's session code.
# Without clock_gettime it takes the GetTickCount64 branch, the native
# monotonic clock on Windows.
log "configuring"
cmake -S src -B build \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DENABLE_LIB_ONLY=ON \
  -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF \
  -DHAVE_CLOCK_GETTIME=OFF \
  >build-configure.log 2>&1 \
  || { cat build-configure.log >&2; die "configure failed"; }

log "building"
cmake --build build -j "$(nproc)" >build.log 2>&1 \
  || { cat build.log >&2; die "build failed"; }

log "installing into $prefix"
cmake --install build >/dev/null

[[ -f $prefix/include/nghttp2/nghttp2.h && -f $prefix/lib/libnghttp2.a ]] \
  || die "install did not produce include/nghttp2/nghttp2.h and lib/libnghttp2.a"
log "done: $(sed -n 's/^#define NGHTTP2_VERSION "\(.*\)"/\1/p' "$prefix/include/nghttp2/nghttp2ver.h") in $prefix"
