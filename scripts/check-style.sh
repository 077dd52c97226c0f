#!/usr/bin/env bash
# Formatting (clang-format, the repository's .clang-format) and whitespace
# (no trailing blanks, no blank lines at file ends) of every tracked source.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"
# Against the empty tree: the whole committed content, not just a change.
git diff --check "$(git hash-object -t tree /dev/null)" HEAD
echo "Formatting and whitespace: clean (${#sources[@]} sources)"
