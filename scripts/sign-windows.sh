#!/usr/bin/env bash
# Gives a Windows program (an .exe or .dll) its Authenticode signature (SHA-256, Debian's
# osslsigncode), in place, in one of two ways:
#
#   sign-windows.sh --cert CERT --key KEY [--module MODULE] [--timestamp URL] [--signatures DIR] NAME FILE
#       signs FILE with the key. CERT is a PEM file: the certificate, followed by its intermediate
#       certificates if any. KEY is either a PEM key file or a PKCS#11 URI (RFC 7512) such as
#       "pkcs11:token=Release;object=code-signing;type=private", naming a key that stays on its
#       token; MODULE is then the token's PKCS#11 module (.so). The PIN of the token (or the
#       passphrase of an encrypted PEM key) is read from MIREL_SIGN_PIN in the environment, and
#       nowhere else: it is handed to osslsigncode through a pipe (-readpass -), so that it is on
#       no command line, in no file and in no log.
#       With URL (an RFC 3161 time-stamping service) the signature carries the service's timestamp,
#       and Windows keeps trusting it after the certificate has expired. Without one the signing
#       time is SOURCE_DATE_EPOCH (else the checkout's last commit time), so that two signings with
#       the same key give the same bytes.
#       With DIR the detached signature, timestamp included, is written to DIR/NAME.pem as well.
#
#   sign-windows.sh --attach DIR NAME FILE
#       attaches the detached signature DIR/NAME.pem to the unsigned FILE, with no key: the result
#       is byte for byte the file that was signed, provided FILE is byte for byte the file that was
#       signed before (osslsigncode checks its digest against the signature's).
#
# NAME says which file this is (MirelHelper.exe, Uninstall.exe, plugins/System.dll, ...): makensis
# hands over temporary files. Called by the build (through the build folder's sign-windows script,
# which holds its settings) for MirelHelper.exe, the NSIS plugins, the uninstaller and the setup.
set -euo pipefail
usage() {
  echo "usage: $0 --cert CERT --key KEY [--module MODULE] [--timestamp URL] [--signatures DIR] NAME FILE" >&2
  echo "       $0 --attach DIR NAME FILE" >&2
  exit 2
}
cert="" key="" module="" tsa="" out_dir="" attach_dir=""
while [ $# -gt 2 ]; do
  case "$1" in
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --module) module=$2 ;;
    --timestamp) tsa=$2 ;;
    --signatures) out_dir=$2 ;;
    --attach) attach_dir=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ $# -eq 2 ] || usage
name=$1 file=$2
case "$name" in '' | /* | *..*) echo "sign-windows.sh: bad name '$name'" >&2; exit 2 ;; esac
[ -f "$file" ] || { echo "sign-windows.sh: $file: no such file" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
result=$work/result   # osslsigncode writes only a file that does not exist yet

if [ -n "$attach_dir" ]; then
  sig=$attach_dir/$name.pem
  [ -f "$sig" ] || { echo "sign-windows.sh: no signature of $name ($sig)" >&2; exit 1; }
  # osslsigncode checks the file's digest against the signature and then the certificate chain
  # against this machine's trusted roots; the chain is for whoever runs the program to judge
  # (a throwaway test certificate fails it), so only a wrong digest is an error here.
  osslsigncode attach-signature -sigin "$sig" -in "$file" -out "$result" >"$work/log" 2>&1 || true
  if grep -q MISMATCH "$work/log" || [ ! -f "$result" ]; then
    grep -E 'MISMATCH|rror' "$work/log" >&2 || tail -n 20 "$work/log" >&2
    echo "sign-windows.sh: the signature of $name does not fit this build of it: the unsigned file differs from the one that was signed" >&2
    exit 1
  fi
  osslsigncode extract-signature -pem -in "$result" -out "$work/check.pem" >/dev/null
  cmp -s "$work/check.pem" "$sig" || { echo "sign-windows.sh: $name: the attached signature reads back different" >&2; exit 1; }
else
  [ -n "$cert" ] && [ -n "$key" ] || usage
  [ -f "$cert" ] || { echo "sign-windows.sh: certificate $cert: no such file" >&2; exit 2; }
  args=(sign -certs "$cert" -h sha256 -n "Mirel Helper")
  case "$key" in
    pkcs11:*)
      case "$key" in
        *pin-value=* | *pin-source=*)
          echo "sign-windows.sh: the key's URI names a PIN; give it in MIREL_SIGN_PIN instead" >&2; exit 2 ;;
      esac
      [ -n "$module" ] && [ -f "$module" ] ||
        { echo "sign-windows.sh: a pkcs11: key needs its token's module (MIREL_SIGN_PKCS11_MODULE)" >&2; exit 2; }
      args+=(-pkcs11module "$module" -key "$key")
      # One signing at a time on a token: a build signs several files at once (the plugins, the
      # helper), and SoftHSM2 and hardware tokens alike fail a session that another process opens
      # meanwhile ("Failed to enumerate slots"). The lock is the module's, shared by every build.
      lock="${TMPDIR:-/tmp}/mirel-sign-$(printf '%s' "$module" | sha256sum | cut -c1-16).lock"
      exec 9>>"$lock"
      flock 9 ;;
    *)
      [ -f "$key" ] || { echo "sign-windows.sh: key $key: no such file" >&2; exit 2; }
      args+=(-key "$key") ;;
  esac
  if [ -n "$tsa" ]; then
    args+=(-ts "$tsa")
  else
    root=$(cd "$(dirname "$0")/.." && pwd)
    args+=(-time "${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}")
  fi
  # The PIN goes through a pipe from printf, a shell builtin: no process is started with it in
  # its arguments. osslsigncode itself does not get it in its environment either.
  pin=${MIREL_SIGN_PIN-}
  if [ -n "$pin" ]; then
    args+=(-readpass -)
  fi
  if ! printf '%s' "$pin" | env -u MIREL_SIGN_PIN osslsigncode "${args[@]}" -in "$file" -out "$result" \
       >"$work/log" 2>&1; then
    grep -v '^Engine ' "$work/log" >&2 || true
    echo "sign-windows.sh: signing $name failed" >&2
    exit 1
  fi
  unset pin
  if [ -n "$out_dir" ]; then
    mkdir -p "$(dirname "$out_dir/$name")"
    osslsigncode extract-signature -pem -in "$result" -out "$work/signature.pem" >/dev/null
    install -m 0644 "$work/signature.pem" "$out_dir/$name.pem"
  fi
fi
# Replaces the file's bytes, keeping the file itself (makensis reads back the path it gave).
cat "$result" >"$file"
