#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (Debian's osslsigncode), SHA-256.
# The signing time is SOURCE_DATE_EPOCH, else the time of the checkout's last commit, so that a
# signed build is reproducible with the same key. No timestamp server is asked: its answer would
# differ from run to run.
# Usage: sign-windows.sh CERT.pem KEY.pem FILE.exe
#   CERT.pem  the certificate, followed by its intermediate certificates if any
#   KEY.pem   its private key, unencrypted
# Called by the build for MirelHelper.exe, and by makensis for the uninstaller and the setup.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 CERT.pem KEY.pem FILE.exe" >&2; exit 2; }
cert=$1 key=$2 file=$3
root=$(cd "$(dirname "$0")/.." && pwd)
when=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
signed=$work/signed.exe   # osslsigncode writes only a file that does not exist yet
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Mirel Helper" -time "$when" \
  -in "$file" -out "$signed" >/dev/null
# Replaces the file's bytes, keeping the file itself (makensis reads back the path it gave).
cat "$signed" >"$file"
