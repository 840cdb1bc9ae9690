#!/usr/bin/env bash
# Builds the native headless helper and runs it in the foreground: the API on
# 127.0.0.1:47313 until Ctrl+C. Extra arguments go to the helper.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake --preset native >/dev/null
cmake --build build/native --target mirel-helper
exec build/native/mirel-helper "$@"
