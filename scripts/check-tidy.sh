#!/usr/bin/env bash
# clang-tidy 14 over every source the build compiles (src/, reference/,
# tests/, bench/; the fuzzers have their own build) with the checks of
# .clang-tidy, every finding an error. The build's compile_commands.json
# says how each file is compiled; the build is configured first (nothing is
# compiled but the headers it generates). Prints the findings and the time
# taken; exits 1 on any.
# Usage: scripts/check-tidy.sh [jobs] [file regex]   (BUILD=build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${1:-${JOBS:-$(nproc)}}
FILES=${2:-"$(pwd)/(src|reference|tests|bench)/"}

command -v run-clang-tidy-14 >/dev/null || scripts/install-deps.sh clang-tidy-14
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target plomert_generated >/dev/null

start=$(date +%s)
status=0
# The per-file "N warnings generated" counts are those of the libraries'
# headers, which the checks leave alone; the command lines say nothing the
# findings do not.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy-14 -p "$BUILD" -j "$JOBS" -quiet "$FILES" >"$log" 2>&1 || status=$?
sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -Ev '^clang-tidy-14 |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true
end=$(date +%s)
files=$(python3 -c 'import json, re, sys
print(sum(1 for e in json.load(open(sys.argv[1])) if re.search(sys.argv[2], e["file"])))' \
    "$BUILD/compile_commands.json" "$FILES")
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above ($files files, $((end - start)) s with $JOBS jobs)"
    exit 1
fi
echo "clang-tidy: clean ($files files, $((end - start)) s with $JOBS jobs)"
