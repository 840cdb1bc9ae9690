#!/usr/bin/env bash
# Turns an unsigned build of a release's commit into its signed files, byte for byte, with no
# key: the detached signatures of the signed release (mirel-helper-<version>-signatures.tar.gz)
# are attached where the signer's build signed.
#
# The helper and the NSIS plugins are signed before the setup packs them and the uninstaller as
# makensis writes it, so the signed setup holds other bytes than the unsigned one: it is built
# again, with each signature attached at the very point where the signer's build signed
# (MirelHelper.exe after linking, each plugin before packing, the uninstaller in makensis's
# !uninstfinalize, the setup in its !finalize). osslsigncode checks each file's digest against
# its signature as it attaches it.
#
# Runs release.sh in this checkout (a clean one, of the commit that was signed) and writes dist/
# as the signer's release.sh did. It stops when this checkout's unsigned build differs from the
# one that was signed (the tarball holds the sums of both), and when the signed files it makes
# differ from the signer's.
#
# Usage: scripts/attach-signatures.sh mirel-helper-<version>-signatures.tar.gz
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 mirel-helper-<version>-signatures.tar.gz" >&2; exit 2; }
[ -f "$1" ] || { echo "attach-signatures.sh: $1: no such file" >&2; exit 2; }
tarball=$(realpath "$1")
cd "$(dirname "$0")/.."
# The key's settings have no part in this; a PIN left in the environment goes no further.
unset MIREL_SIGN_CERT MIREL_SIGN_KEY MIREL_SIGN_PKCS11_MODULE MIREL_SIGN_PIN MIREL_SIGN_TIMESTAMP_URL
exec scripts/release.sh --attach "$tarball"
