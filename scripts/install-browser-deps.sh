#!/usr/bin/env bash
# Installs what the browser tests of the audition page need, only what is
# missing: Debian's Chromium and Node.js (with npm), then playwright-core
# from the lock file in tests/browser. No tool may download a browser of its
# own: the tests drive the Chromium found on PATH (or PLOMERT_CHROMIUM).
# Usage: scripts/install-browser-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v chromium >/dev/null 2>&1 || [ -n "${PLOMERT_CHROMIUM:-}" ] || missing+=(chromium)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# playwright-core as the lock file pins it; it ships no browser, and the
# variable keeps any install step from fetching one.
pinned=$(sed -n 's/.*"playwright-core": "\([^"]*\)".*/\1/p' tests/browser/package.json)
installed=""
if [ -f tests/browser/node_modules/playwright-core/package.json ]; then
    installed=$(sed -n 's/^  "version": "\([^"]*\)".*/\1/p' \
        tests/browser/node_modules/playwright-core/package.json)
fi
if [ "$installed" != "$pinned" ]; then
    echo "Installing playwright-core $pinned into tests/browser/node_modules"
    (cd tests/browser &&
        PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
fi
