#!/bin/sh
# The browser tests of the audition page, as CTest runs them: status 77
# (skipped) with a message where Node.js is missing or too old; the tests
# themselves skip where Chromium or playwright-core is missing
# (scripts/install-browser-deps.sh installs all three).
# Usage: tests/browser/run.sh ARTEFACT_DIR [PLOMERT_EXE]
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
    echo "SKIPPED: node not found; scripts/install-browser-deps.sh installs it"
    exit 77
fi
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
    echo "SKIPPED: node $(node --version) is older than 18"
    exit 77
fi
if [ -n "${2:-}" ]; then
    PLOMERT_EXE=$2
    export PLOMERT_EXE
fi
exec node "$here/audition.test.mjs" "$1"
