#!/usr/bin/env bash
# Installs the browser tests' npm packages from the committed lock file: playwright-core drives
# Debian's chromium and puppeteer-core Debian's firefox-esr (no browser is downloaded), typescript
# checks the client module's declaration.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f package.json ] || exit 0
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
