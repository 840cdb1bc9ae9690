#!/usr/bin/env bash
# Builds everything that ships and writes it to dist/:
#   MirelHelperSetup-<version>.exe               the per-user setup program
#   MirelHelper-<version>.exe                    the bare helper, for running without installing
#   mirel-helper-<version>-linux-x86_64.tar.gz   the Linux helper with a short README
#   SHA256SUMS                                   the sha256 of those three, as sha256sum writes it
#   SHA256SUMS.unsigned                          the same for the unsigned build of the commit
#   winget/                                      the package's winget manifests (schema 1.10)
# and, when signed:
#   mirel-helper-<version>-signatures.tar.gz     the detached signatures (scripts/attach-signatures.sh)
# Run from a clean checkout. Two runs of one commit give the same unsigned bytes, in any folder
# and at any time: the time written into the files is the last commit's (SOURCE_DATE_EPOCH).
#
# Signing (docs/releasing.md): with MIREL_SIGN_CERT (PEM: the certificate, then any intermediate
# certificates), MIREL_SIGN_KEY (a PEM key file, or the pkcs11: URI of a key on a token, whose
# module MIREL_SIGN_PKCS11_MODULE names), MIREL_SIGN_PIN (the token's PIN, read from the
# environment only) and MIREL_SIGN_TIMESTAMP_URL (an RFC 3161 time-stamping service: a release's
# signatures must outlive its certificate), the Windows programs are built once more, signed:
# MirelHelper.exe and the NSIS plugins before the setup packs them, the uninstaller as makensis
# writes it, and the setup. Each signature is timestamped, and all of them go into the
# signatures tarball, with which anyone turns an unsigned build of the commit into the very
# same signed files (`scripts/attach-signatures.sh`, which runs `release.sh --attach TARBALL`).
# Without them nothing is signed, and the summary says "unsigned".
#
# Setting: MIREL_DOWNLOAD_URL, the address of the folder where dist's files will be published
# (for the winget manifest; default https://<site>/downloads/mirel-helper/<version>/).
#
# Usage: scripts/release.sh [--attach SIGNATURES.tar.gz]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

attach=""
case "${1:-}" in
  "") ;;
  --attach) [ $# -eq 2 ] || { echo "usage: $0 [--attach SIGNATURES.tar.gz]" >&2; exit 2; }
            attach=$(realpath "$2") ;;
  *) echo "usage: $0 [--attach SIGNATURES.tar.gz]" >&2; exit 2 ;;
esac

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
setup=MirelHelperSetup-$version.exe
bare=MirelHelper-$version.exe
tarball=mirel-helper-$version-linux-x86_64.tar.gz
signatures=mirel-helper-$version-signatures.tar.gz

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# ---- What to sign with --------------------------------------------------------------------------
mode=unsigned
signer="unsigned"
if [ -n "$attach" ]; then
  [ -z "${MIREL_SIGN_KEY:-}${MIREL_SIGN_CERT:-}" ] ||
    { echo "release.sh: --attach needs no key: unset MIREL_SIGN_KEY and MIREL_SIGN_CERT" >&2; exit 2; }
  [ -f "$attach" ] || { echo "release.sh: $attach: no such file" >&2; exit 2; }
  mode=attach
  # The tarball comes from elsewhere: only plain files and folders under its one folder, with
  # plain names, are unpacked (no link, no "..", nothing outside).
  listing=$(tar -tvzf "$attach") names=$(tar -tzf "$attach") ||
    { echo "release.sh: $attach is not a gzipped tarball" >&2; exit 1; }
  if grep -qv '^[-d]' <<<"$listing" ||
     grep -qvE "^mirel-helper-$version-signatures(/([A-Za-z0-9_-][A-Za-z0-9._-]*/?)*)?$" <<<"$names" ||
     grep -q '\.\.' <<<"$names"; then
    echo "release.sh: $attach holds more than the signatures of version $version (links, or files outside mirel-helper-$version-signatures/)" >&2
    exit 1
  fi
  mkdir "$stage/signatures-in"
  tar -xzf "$attach" -C "$stage/signatures-in" --no-same-owner --no-same-permissions
  sigdir=$stage/signatures-in/mirel-helper-$version-signatures
  for f in SHA256SUMS SHA256SUMS.unsigned MirelHelper.exe.pem Uninstall.exe.pem MirelHelperSetup.exe.pem; do
    [ -f "$sigdir/$f" ] || { echo "release.sh: $attach holds no mirel-helper-$version-signatures/$f: not the signatures of version $version" >&2; exit 1; }
  done
  signer="signatures attached from $(basename "$attach")"
elif [ -n "${MIREL_SIGN_CERT:-}${MIREL_SIGN_KEY:-}" ]; then
  mode=sign
  [ -f "${MIREL_SIGN_CERT:-}" ] || { echo "release.sh: signing needs MIREL_SIGN_CERT, the certificate (PEM file)" >&2; exit 2; }
  case "${MIREL_SIGN_KEY:-}" in
    pkcs11:*)
      case "$MIREL_SIGN_KEY" in
        *pin-value=* | *pin-source=*)
          echo "release.sh: MIREL_SIGN_KEY names a PIN; give the PIN in MIREL_SIGN_PIN instead" >&2; exit 2 ;;
      esac
      [ -f "${MIREL_SIGN_PKCS11_MODULE:-}" ] ||
        { echo "release.sh: a pkcs11: key needs MIREL_SIGN_PKCS11_MODULE, its token's PKCS#11 module" >&2; exit 2; }
      key=$MIREL_SIGN_KEY ;;
    "") echo "release.sh: signing needs MIREL_SIGN_KEY, a PEM key file or a pkcs11: URI" >&2; exit 2 ;;
    *) [ -f "$MIREL_SIGN_KEY" ] || { echo "release.sh: MIREL_SIGN_KEY: $MIREL_SIGN_KEY: no such file" >&2; exit 2; }
       key=$(realpath "$MIREL_SIGN_KEY") ;;
  esac
  case "${MIREL_SIGN_TIMESTAMP_URL:-}" in
    http://* | https://*) ;;
    *) echo "release.sh: a release is signed with a timestamp: set MIREL_SIGN_TIMESTAMP_URL to an RFC 3161 time-stamping service (docs/releasing.md says why)" >&2; exit 2 ;;
  esac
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
unsigned_settings=(-DMIREL_SIGN_CERT= -DMIREL_SIGN_KEY= -DMIREL_SIGN_ATTACH= -DMIREL_SIGNATURES_DIR=
                   -DMIREL_SIGN_PKCS11_MODULE= -DMIREL_SIGN_TIMESTAMP_URL=)
mkdir -p build
step "Windows: configure" build/release-windows.log cmake --preset release-windows "${unsigned_settings[@]}"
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
unsigned=$stage/unsigned
mkdir "$unsigned"
install -m 0644 build/release-windows/MirelHelperSetup.exe "$unsigned/$setup"
install -m 0644 build/release-windows/MirelHelper.exe "$unsigned/$bare"

# The tarball: fixed order, owner, modes and time; gzip without a file name or time.
tree=$stage/linux
mkdir "$tree"
install -m 0755 "$linux" "$tree/mirel-helper"
sed "s/@VERSION@/$version/g" installer/README-linux.txt >"$tree/README.txt"
chmod 0644 "$tree/README.txt"
tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$tree" -cf - README.txt mirel-helper | gzip -9 -n >"$unsigned/$tarball"
(cd "$unsigned" && sha256sum "$setup" "$bare" "$tarball" >SHA256SUMS)
install -m 0644 "$unsigned/SHA256SUMS" dist/SHA256SUMS.unsigned

if [ "$mode" = attach ] && ! cmp -s dist/SHA256SUMS.unsigned "$sigdir/SHA256SUMS.unsigned"; then
  echo "release.sh: this checkout's unsigned build is not the one that was signed:" >&2
  sed 's/^/  signed from: /' "$sigdir/SHA256SUMS.unsigned" >&2
  sed 's/^/  built here:  /' dist/SHA256SUMS.unsigned >&2
  echo "release.sh: build the commit that was signed ($(cat "$sigdir/COMMIT" 2>/dev/null || echo "?"); this is $(git rev-parse HEAD)), with the same Debian packages" >&2
  exit 1
fi

if [ "$mode" = unsigned ]; then
  install -m 0644 "$unsigned/$setup" "$unsigned/$bare" "$unsigned/$tarball" dist/
else
  # The plugins that setup and uninstaller unpack, as the unsigned setup packs them.
  7z x -so "$unsigned/$setup" Uninstall.exe >"$stage/Uninstall.exe" 2>/dev/null ||
    { echo "release.sh: 7z finds no Uninstall.exe in the setup" >&2; exit 1; }
  plugins=$( { 7z l -slt "$unsigned/$setup"; 7z l -slt "$stage/Uninstall.exe"; } |
             sed -n 's|^Path = \$PLUGINSDIR/\(.*\)\.dll$|\1|p' | sort -u | paste -sd ';')
  [ -n "$plugins" ] || { echo "release.sh: 7z lists no plugin in the setup" >&2; exit 1; }

  # The signed build starts afresh: every signature is made (or attached) again.
  signed_build=build/release-windows-signed
  rm -rf "$signed_build"
  if [ "$mode" = sign ]; then
    settings=(-DMIREL_SIGN_CERT="$(realpath "$MIREL_SIGN_CERT")" -DMIREL_SIGN_KEY="$key"
              -DMIREL_SIGN_PKCS11_MODULE="${MIREL_SIGN_PKCS11_MODULE:+$(realpath "$MIREL_SIGN_PKCS11_MODULE")}"
              -DMIREL_SIGN_TIMESTAMP_URL="$MIREL_SIGN_TIMESTAMP_URL"
              -DMIREL_SIGNATURES_DIR="$root/$signed_build/signatures")
  else
    settings=(-DMIREL_SIGN_ATTACH="$sigdir")
  fi
  step "Windows, signed: configure" build/release-windows-signed.log \
    cmake --preset release-windows -B "$signed_build" "${settings[@]}" -DMIREL_NSIS_PLUGINS="$plugins"
  step "Windows, signed: MirelHelper.exe, the plugins ($plugins), the uninstaller and the setup" \
    build/release-windows-signed.log cmake --build "$signed_build" --target installer
  install -m 0644 "$signed_build/MirelHelperSetup.exe" "dist/$setup"
  install -m 0644 "$signed_build/MirelHelper.exe" "dist/$bare"
  install -m 0644 "$unsigned/$tarball" dist/
fi

(cd dist && sha256sum "$setup" "$bare" "$tarball" >SHA256SUMS)

if [ "$mode" = sign ]; then
  # Every signature carries its timestamp: osslsigncode shows the countersignature's time even
  # where this machine does not trust the certificate.
  for f in "dist/$setup" "dist/$bare"; do
    grep -q 'Timestamp time:' <<<"$(osslsigncode verify -in "$f" 2>/dev/null || true)" ||
      { echo "release.sh: $f carries no timestamp" >&2; exit 1; }
  done
  # The signatures tarball: the detached signatures, and the sums of what they make and of the
  # unsigned build they apply to; fixed order, owner, modes and time.
  sig_tree=$stage/signatures/mirel-helper-$version-signatures
  mkdir -p "$sig_tree"
  cp -r "$signed_build/signatures/." "$sig_tree/"
  install -m 0644 dist/SHA256SUMS dist/SHA256SUMS.unsigned "$sig_tree/"
  git rev-parse HEAD >"$sig_tree/COMMIT"
  chmod -R u=rwX,go=rX "$sig_tree"
  tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$stage/signatures" -cf - "mirel-helper-$version-signatures" | gzip -9 -n >"dist/$signatures"
elif [ "$mode" = attach ]; then
  if ! cmp -s dist/SHA256SUMS "$sigdir/SHA256SUMS"; then
    echo "release.sh: the signatures attached give other files than the signed release's:" >&2
    diff "$sigdir/SHA256SUMS" dist/SHA256SUMS >&2 || true
    exit 1
  fi
  install -m 0644 "$attach" "dist/$signatures"
fi

# ---- winget ------------------------------------------------------------------------------------
# The three manifests of the package's version (schema 1.10), for a pull request to
# microsoft/winget-pkgs under manifests/<letter>/<Publisher>/<Package>/<version>/. The product
# code is the name of setup's key under ...\CurrentVersion\Uninstall (installer/MirelHelper.nsi);
# setup's exit status 2 is its refusal while a running helper does not close (winget passes no
# option that setup would refuse), 1 a cancel by the user.
cache=build/release-windows/CMakeCache.txt
publisher=$(sed -n 's/^MIREL_PUBLISHER:STRING=//p' "$cache")
site=$(sed -n 's/^MIREL_SITE_HOST:STRING=//p' "$cache")
package_id=$(printf '%s' "$publisher" | tr -cd 'A-Za-z0-9-').MirelHelper
download=${MIREL_DOWNLOAD_URL:-https://$site/downloads/mirel-helper/$version/}
download=${download%/}/
setup_sha=$(sha256sum "dist/$setup" | cut -c1-64 | tr a-f A-F)
released=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
mkdir dist/winget
header="# Made by scripts/release.sh for Mirel Helper $version (commit $(git rev-parse --short=12 HEAD))."
cat >"dist/winget/$package_id.yaml" <<EOF
$header
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.version.1.10.0.schema.json
PackageIdentifier: $package_id
PackageVersion: $version
DefaultLocale: en-US
ManifestType: version
ManifestVersion: 1.10.0
EOF
cat >"dist/winget/$package_id.installer.yaml" <<EOF
$header
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.installer.1.10.0.schema.json
PackageIdentifier: $package_id
PackageVersion: $version
InstallerLocale: en-US
Platform:
  - Windows.Desktop
MinimumOSVersion: 10.0.0.0
InstallerType: nullsoft
Scope: user
InstallModes:
  - interactive
  - silent
UpgradeBehavior: install
Protocols:
  - mirelhelper
ExpectedReturnCodes:
  - InstallerReturnCode: 1
    ReturnResponse: cancelledByUser
  - InstallerReturnCode: 2
    ReturnResponse: packageInUse
ProductCode: MirelHelper
ReleaseDate: $released
AppsAndFeaturesEntries:
  - DisplayName: Mirel Helper
    Publisher: $publisher
    DisplayVersion: $version
    ProductCode: MirelHelper
Installers:
  - Architecture: x64
    InstallerUrl: $download$setup
    InstallerSha256: $setup_sha
ManifestType: installer
ManifestVersion: 1.10.0
EOF
cat >"dist/winget/$package_id.locale.en-US.yaml" <<EOF
$header
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.defaultLocale.1.10.0.schema.json
PackageIdentifier: $package_id
PackageVersion: $version
PackageLocale: en-US
Publisher: $publisher
PublisherUrl: https://$site/
PackageName: Mirel Helper
PackageUrl: https://$site/
License: Proprietary
ShortDescription: Hands your Invokers roster from the game to the $publisher roster page in your browser.
Description: A small tray program that, while the game runs, keeps copies of its saved player data and serves them to the $publisher roster page on this computer only (127.0.0.1).
Moniker: mirel-helper
Tags:
  - invokers
  - roster
ManifestType: defaultLocale
ManifestVersion: 1.10.0
EOF
chmod 0644 dist/winget/*

echo
echo "Mirel Helper $version, commit $(git rev-parse --short=12 HEAD) of $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'), $signer"
for f in "$setup" "$bare" "$tarball" SHA256SUMS SHA256SUMS.unsigned $( [ "$mode" = unsigned ] || echo "$signatures"); do
  printf '  dist/%-44s %10s bytes  %s\n' "$f" "$(stat -c %s "dist/$f")" "$(sha256sum "dist/$f" | cut -c1-64)"
done
if [ "$mode" != unsigned ]; then
  echo "  unsigned build (SHA256SUMS.unsigned):"
  sed 's/^\([0-9a-f]*\)  \(.*\)$/    \2  \1/' dist/SHA256SUMS.unsigned
  stamp=$(osslsigncode verify -in "dist/$setup" 2>/dev/null || true)
  echo "  timestamp of $setup's signature: $(sed -n 's/^[[:space:]]*Timestamp time: //p' <<<"$stamp" | head -n 1)"
fi
echo "  winget manifests in dist/winget/ ($package_id)"
echo "Took $(($(date +%s) - started)) s."
