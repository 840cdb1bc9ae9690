#!/usr/bin/env bash
# Installs the npm packages of the tests from the committed lock file: playwright-core drives
# Debian's chromium and puppeteer-core Debian's firefox-esr (no browser is downloaded), typescript
# checks the client module's declaration, and the OpenAPI tools (@apidevtools/swagger-parser,
# @redocly/cli, @stoplight/spectral-cli, openapi-typescript, @hey-api/openapi-ts, and
# @stoplight/prism-cli) check, generate from and mock the API contract. Every
# version's engines allow Node.js 20. Their usage reports stay off.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f package.json ] || exit 0
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 SCARF_ANALYTICS=false npm ci --no-audit --no-fund --loglevel=error
fi
