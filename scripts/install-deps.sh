#!/usr/bin/env bash
# Installs what building, running and testing the helper needs on Debian 12, as root (or with
# sudo). Only missing packages are installed, so a second run costs a second.
# Usage: scripts/install-deps.sh [run|test|bench|release]   (default: test)
set -euo pipefail
what=${1:-test}

run_pkgs=(cmake ninja-build g++ googletest pkg-config libsystemd-dev)
test_pkgs=("${run_pkgs[@]}"
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine64 wine xvfb xdotool x11-utils imagemagick python3 python3-pefile nsis
  iproute2 util-linux procps psmisc unicode-data
  systemd desktop-file-utils xdg-utils dbus python3-dbus python3-gi
  clang-19 libclang-rt-19-dev llvm-19
  chromium firefox-esr nodejs npm python3-jsonschema python3-yaml faketime
  git openssl osslsigncode diffoscope-minimal p7zip-full softhsm2 opensc libengine-pkcs11-openssl)
# Signing with a key on a token goes through OpenSSL's pkcs11 engine; 7z lists the plugins that
# the setup packs, which the signed build signs.
release_pkgs=("${run_pkgs[@]}" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis git openssl osslsigncode
  p7zip-full libengine-pkcs11-openssl)
bench_pkgs=("${run_pkgs[@]}" nginx wrk libbenchmark-dev golang-go g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)

case "$what" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${test_pkgs[@]}") ;;
  bench) pkgs=("${bench_pkgs[@]}") ;;
  release) pkgs=("${release_pkgs[@]}") ;;
  *) echo "usage: $0 [run|test|bench|release]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  # Accept a package that is installed, or a command of that name already on the machine
  # (the machine image may bring its own Node.js, for example).
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then continue; fi
  case "$p" in nodejs) command -v node >/dev/null && continue ;; npm) command -v npm >/dev/null && continue ;; esac
  missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
