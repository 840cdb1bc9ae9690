#!/usr/bin/env bash
# Builds everything that ships and writes it to dist/:
#   MirelHelperSetup-<version>.exe               the per-user setup program
#   MirelHelper-<version>.exe                    the bare helper, for running without installing
#   mirel-helper-<version>-linux-x86_64.tar.gz   the Linux helper with a short README
#   SHA256SUMS                                   the sha256 of those three, as sha256sum writes it
# Run from a clean checkout. Two runs of one commit give the same bytes, in any folder and at any
# time: the time written into the files is the last commit's (SOURCE_DATE_EPOCH).
#
# Signing: with MIREL_SIGN_CERT and MIREL_SIGN_KEY (PEM files: the certificate with any
# intermediate certificates after it, and its unencrypted key) osslsigncode signs
# MirelHelper.exe before the setup packs it, the uninstaller that the setup writes, and the
# setup, all with the commit's time as signing time, so that a signed build is reproducible with
# the same key. Without them nothing is signed, and the summary says "unsigned".
#
# Usage: scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

scripts/install-deps.sh release

if [ -n "$(git status --porcelain)" ]; then
  echo "release.sh: the checkout has changes that no commit holds; commit them, or run in a clean clone:" >&2
  git status --short >&2
  exit 1
fi

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export TZ=UTC LC_ALL=C.UTF-8
umask 022
version=$(sed -n 's/^project(MirelHelper VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }

signing=(-DMIREL_SIGN_CERT= -DMIREL_SIGN_KEY=)
signer="unsigned"
if [ -n "${MIREL_SIGN_CERT:-}${MIREL_SIGN_KEY:-}" ]; then
  if [ ! -f "${MIREL_SIGN_CERT:-}" ] || [ ! -f "${MIREL_SIGN_KEY:-}" ]; then
    echo "release.sh: signing needs both MIREL_SIGN_CERT and MIREL_SIGN_KEY, as PEM files" >&2
    exit 2
  fi
  signing=(-DMIREL_SIGN_CERT="$(realpath "$MIREL_SIGN_CERT")" -DMIREL_SIGN_KEY="$(realpath "$MIREL_SIGN_KEY")")
  signer="signed by $(openssl x509 -in "$MIREL_SIGN_CERT" -noout -subject -nameopt oneline | sed 's/^subject= *//')"
fi

# step NAME LOG COMMAND...: runs the command with its output in LOG; shows the end of it on failure.
step() {
  local name=$1 log=$2; shift 2
  echo "release: $name"
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "release.sh: $name failed (all of it in $log)" >&2
    exit 1
  fi
}
mkdir -p build
step "Windows: configure" build/release-windows.log cmake --preset release-windows "${signing[@]}"
step "Windows: MirelHelper.exe and its setup" build/release-windows.log cmake --build build/release-windows --target installer
step "Linux: configure" build/release-linux.log cmake --preset release-linux
step "Linux: mirel-helper" build/release-linux.log cmake --build build/release-linux --target mirel-helper

# The Linux helper must run on any current desktop Linux: glibc's libraries (and libsystemd)
# from the system, no glibc symbol newer than 2.34, and a small download.
linux=build/release-linux/mirel-helper
for lib in $(readelf -d "$linux" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
  case "$lib" in
    libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-x86-64.so.2 | libsystemd.so.0) ;;
    *) echo "release.sh: the Linux helper needs $lib, which not every system has" >&2; exit 1 ;;
  esac
done
newest=$(readelf -V --wide "$linux" | grep -o 'GLIBC_2\.[0-9]*' | sort -V -u | tail -n 1)
if [ "$(printf '%s\n' "$newest" GLIBC_2.34 | sort -V | tail -n 1)" != GLIBC_2.34 ]; then
  echo "release.sh: the Linux helper needs $newest; what asks for more than GLIBC_2.34:" >&2
  objdump -T "$linux" | grep -E 'GLIBC_2\.(3[5-9]|[4-9][0-9])' >&2
  exit 1
fi
if [ "$(stat -c %s "$linux")" -ge 4000000 ]; then
  echo "release.sh: the Linux helper has grown to $(stat -c %s "$linux") bytes (4 MB at most)" >&2
  exit 1
fi

rm -rf dist
mkdir dist
setup=MirelHelperSetup-$version.exe
bare=MirelHelper-$version.exe
tarball=mirel-helper-$version-linux-x86_64.tar.gz
install -m 0644 build/release-windows/MirelHelperSetup.exe "dist/$setup"
install -m 0644 build/release-windows/MirelHelper.exe "dist/$bare"

# The tarball: fixed order, owner, modes and time; gzip without a file name or time.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$linux" "$stage/mirel-helper"
sed "s/@VERSION@/$version/g" installer/README-linux.txt >"$stage/README.txt"
chmod 0644 "$stage/README.txt"
tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$stage" -cf - README.txt mirel-helper | gzip -9 -n >"dist/$tarball"

(cd dist && sha256sum "$setup" "$bare" "$tarball" >SHA256SUMS)

echo
echo "Mirel Helper $version, commit $(git rev-parse --short=12 HEAD) of $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'), $signer"
for f in "$setup" "$bare" "$tarball" SHA256SUMS; do
  printf '  dist/%-44s %10s bytes  %s\n' "$f" "$(stat -c %s "dist/$f")" "$(sha256sum "dist/$f" | cut -c1-64)"
done
echo "Took $(($(date +%s) - started)) s."
