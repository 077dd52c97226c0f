#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses the library as a host
# would: pkg-config builds the example C program, which transforms a sound;
# a CMake project finds the package; /usr/bin/python3 imports the module
# from the prefix's folder on PYTHONPATH and runs the example script. Exits
# 77 (skipped) after the C checks when the module, /usr/bin/python3 or
# numpy is missing.
# Usage: scripts/library-check.sh CMAKE BUILD_DIR SOURCE_DIR [C_FLAGS]
# (C_FLAGS: what a sanitizer build's library needs of its host, such as
# -fsanitize=address,undefined; the module is then not imported, as Python
# would need the sanitizer's runtime preloaded.)
set -euo pipefail
cmake=$1
build=$2
source=$3
cflags=${4:-}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The installed tool is a client of the installed library: it needs
# libplomert.so.0, finds the prefix's copy (not the build's) through its
# run path, defines none of the engine, and takes from the library only
# what the private version node exports; the library exports the public
# node's C interface besides.
tool="$prefix/bin/plomert"
lib=$(find "$prefix" -name libplomert.so.0)
[ -n "$lib" ] || { echo "not installed: libplomert.so.0"; exit 1; }
readelf -d "$tool" | grep -q 'NEEDED.*\[libplomert\.so\.0\]' ||
    { echo "the installed tool does not link libplomert"; exit 1; }
runpath=$(readelf -d "$tool" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]$/\2/p')
case ":$runpath:" in
    *":$(realpath "$build")"[:/]* | *":$build"[:/]*)
        echo "the installed tool's run path names the build: $runpath"; exit 1 ;;
esac
found=$(ldd "$tool" | sed -n 's/^[[:space:]]*libplomert\.so\.0 => \([^ ]*\) .*/\1/p')
[ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$lib")" ] ||
    { echo "the installed tool loads libplomert from '${found:-nowhere}', not $lib"; exit 1; }
if nm --defined-only "$tool" | grep -Eq ' T _Z6pl_run| T _Z14pl_analyzeUnit'; then
    echo "the installed tool carries its own engine"; exit 1
fi
exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}')
strays=$(printf '%s\n' "$exported" | grep -Ev '^plomert_[A-Za-z0-9_]+@@PLOMERT_0\.1$|@@PLOMERT_PRIVATE_0\.1$' || true)
[ -z "$strays" ] || { echo "the library exports outside its version nodes:"; echo "$strays"; exit 1; }
wanted=$(nm -D --undefined-only "$tool" | awk '/@PLOMERT/ {print $2}')
strays=$(printf '%s\n' "$wanted" | grep -v '@PLOMERT_PRIVATE_0\.1$' || true)
[ -z "$strays" ] || { echo "the tool takes from the library outside the private node:"; echo "$strays"; exit 1; }
# The private node holds what the tool takes, and nothing more.
private=$(printf '%s\n' "$exported" | sed -n 's/@@PLOMERT_PRIVATE_0\.1$//p' | sort)
taken=$(printf '%s\n' "$wanted" | sed 's/@PLOMERT_PRIVATE_0\.1$//' | sort)
[ "$private" = "$taken" ] || {
    echo "the private node's exports are not what the tool takes:"
    diff <(echo "$private") <(echo "$taken") || true
    exit 1
}
echo "bin/plomert runs on $(realpath --relative-to="$prefix" "$lib") (run path $runpath;" \
    "$(printf '%s\n' "$wanted" | grep -c .) private entry points)"
pc=$(find "$prefix" -name plomert.pc)
[ -n "$pc" ] || { echo "not installed: plomert.pc"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs plomert)
echo "pkg-config --cflags --libs plomert: $flags"
cc -std=c99 -Wall -Wextra -Werror $cflags "$source/examples/plomert_example.c" $flags \
    -o "$work/example"
"$build/plomert" -i "$source/examples/phrase.wav" -k 4 -o "$work/cli.wav" >/dev/null
"$tool" -i "$source/examples/phrase.wav" -k 4 -o "$work/installed.wav" >/dev/null
cmp "$work/cli.wav" "$work/installed.wav" || { echo "the installed tool's output is not the build's"; exit 1; }
"$work/example" "$source/examples/phrase.wav" "$work/lib.wav" 4
cmp "$work/cli.wav" "$work/lib.wav" || { echo "the example's output is not the tool's"; exit 1; }
echo "the example C program gives the tool's bytes"

mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(plomert 0.1 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE plomert::plomert)
CMAKE
cp "$source/examples/plomert_example.c" "$work/consumer/example.c"
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
"$cmake" --build "$work/consumer/build" >/dev/null
"$work/consumer/build/example" "$source/examples/phrase.wav" "$work/cmake.wav" 4
cmp "$work/cli.wav" "$work/cmake.wav"
echo "find_package(plomert) builds it too"

if [ -n "$cflags" ]; then
    echo "a sanitizer build: the Python module is not imported"
    exit 0
fi
module=$(find "$prefix" -name 'plomert*.so' -path '*-packages*' | head -n 1)
if [ -z "$module" ]; then
    echo "no Python module was built (pybind11 missing)"
    exit 77
fi
if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c "import numpy" 2>/dev/null; then
    echo "/usr/bin/python3 or numpy is missing: the module is not imported"
    exit 77
fi
export PYTHONPATH=$(dirname "$module")
/usr/bin/python3 -c "import plomert; print('import plomert:', plomert.__version__, 'from', plomert.__file__)"
(cd "$work" && /usr/bin/python3 "$source/examples/plomert_example.py" "$source/examples/phrase.wav" 4 >/dev/null)
[ -f "$work/variation_10.wav" ] || { echo "the example script wrote no variations"; exit 1; }
"$build/plomert" -i "$source/examples/phrase.wav" -k 4 -p cscr -f 0.5 --seed 7 --variations 10 \
    -o "$work/tool.wav" >/dev/null
cmp "$work/tool_3.wav" "$work/variation_3.wav"
echo "the example script gives the tool's variations"
