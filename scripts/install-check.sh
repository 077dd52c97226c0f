#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what lands there: the
# tool, which runs and says its version, and the manual page, which man
# renders without a warning. Exits 77 (skipped) when man is missing, after
# the install checks.
# Usage: scripts/install-check.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
tool="$prefix/bin/plomert"
page="$prefix/share/man/man1/plomert.1"
[ -x "$tool" ] || { echo "not installed: $tool"; exit 1; }
[ -f "$page" ] || { echo "not installed: $page"; exit 1; }
# After the banner: the version, then the numeric backend it runs on.
version=$("$tool" --version | sed -n 4p)
[ "$version" = "plomert 0.1" ] || { echo "--version says: $version"; exit 1; }
backend=$("$tool" --version | sed -n 5p)
case "$backend" in
    "numeric backend: "*) ;;
    *) echo "--version names no backend: $backend"; exit 1 ;;
esac
echo "installed: bin/plomert, share/man/man1/plomert.1"

if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed: the page is not rendered"
    exit 77
fi
rendered=$(mktemp)
warnings=$(mktemp)
trap 'rm -rf "$prefix" "$rendered" "$warnings"' EXIT
MANWIDTH=80 man --warnings -l "$page" >"$rendered" 2>"$warnings"
if [ -s "$warnings" ]; then
    echo "man warns:"
    cat "$warnings"
    exit 1
fi
grep -q '^NAME' "$rendered" || { echo "man rendered no NAME section"; exit 1; }
echo "man renders the page without warnings ($(wc -l <"$rendered") lines)"
