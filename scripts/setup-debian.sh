#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine (root).
#
#   scripts/setup-debian.sh [run|all]
#
# "run": what building and running the Linux service takes; "all" (the
# default): also the tests, the Windows cross build, Wine, and building the
# packages (.deb, MSI). Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config                     # native build
  libasio-dev node-llhttp libnghttp2-dev libssl-dev    # libraries the service uses
  curl nghttp2-client                                  # HTTP clients for the README's examples
)
if [[ ${1:-all} == all ]]; then
  packages+=(
    googletest                                                      # the test suites
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev  # Windows build
    wine wine64                                                     # running the Windows build
    systemd                                                         # checking the unit file
    file                                                            # the .deb: CPack runs it (and dpkg-dev's dpkg-shlibdeps)
    wixl msitools                                                   # the MSI: built with wixl and msibuild, read back with msiinfo
    iproute2                                                        # ss, in the README's troubleshooting example
    clang libclang-rt-14-dev                                        # the fuzz targets: clang, libFuzzer and the sanitizers' runtimes
  )
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
