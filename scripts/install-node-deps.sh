#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core drives Debian's chromium; no browser
# is downloaded) from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f package.json ] || exit 0
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
