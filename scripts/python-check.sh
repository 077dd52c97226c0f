#!/usr/bin/env bash
# The pytest suite of the Python module (tests/python), on the module as
# built, with /usr/bin/python3. Exits 77 (skipped) with a message when the
# module was not built or /usr/bin/python3, numpy or pytest is missing.
# Usage: scripts/python-check.sh MODULE_DIR PLOMERT_EXE SOURCE_DIR
set -euo pipefail
module_dir=$1
exe=$2
source=$3
if ! ls "$module_dir"/plomert*.so >/dev/null 2>&1; then
    echo "skipped: the Python module was not built (pybind11-dev missing)"
    exit 77
fi
for need in numpy pytest; do
    if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c "import $need" 2>/dev/null; then
        echo "skipped: /usr/bin/python3 or its $need is missing"
        exit 77
    fi
done
cd "$module_dir"
PYTHONPATH="$module_dir" PLOMERT_EXE="$exe" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "$source/tests/python"
