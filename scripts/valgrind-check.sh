#!/usr/bin/env bash
# Runs the tool under valgrind's memcheck on small generated files: a
# default run, one with component export, a cross-synthesis and a refused
# source. Any memory error or definite/indirect leak fails the check.
# Threads that the OpenMP runtime leaves running at exit show as "possibly
# lost" and are not errors.
# Usage: scripts/valgrind-check.sh path/to/plomert
# Exit status 77 (skipped) when valgrind is missing or the tool is built with
# a sanitizer, which valgrind cannot run.
set -euo pipefail
exe=$(realpath "${1:?usage: $0 path/to/plomert}")
here=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is not installed: skipped"
    exit 77
fi
if grep -q -a __asan_init "$exe"; then
    echo "$exe is built with AddressSanitizer: skipped"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plomert-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A 16-bit WAVE file of two sines per channel: name, channels, rate, frames.
make_wave() {
    perl -e '
        my ($name, $ch, $rate, $frames) = @ARGV;
        my $data = "";
        for my $f (0 .. $frames - 1) {
            for my $c (0 .. $ch - 1) {
                my $v = 0.3 * sin(6.283185 * (220 + 110 * $c) * $f / $rate)
                      + 0.2 * sin(6.283185 * 1375 * $f / $rate);
                $data .= pack("s<", int(32767 * $v));
            }
        }
        open(my $out, ">:raw", $name) or die;
        print $out pack("A4 V A4 A4 V v v V V v v A4 V", "RIFF", 36 + length($data), "WAVE",
                        "fmt ", 16, 1, $ch, $rate, $rate * 2 * $ch, 2 * $ch, 16, "data",
                        length($data)), $data;
    ' "$@"
}
make_wave source.wav 2 8000 3200
make_wave target.wav 1 8000 4000
# A mu-law file: refused after the header is read.
perl -e 'open(my $o, ">:raw", "ulaw.wav") or die; my $d = "x" x 2000;
         print $o pack("A4 V A4 A4 V v v V V v v A4 V", "RIFF", 36 + 2000, "WAVE", "fmt ", 16,
                       7, 1, 8000, 8000, 1, 8, "data", 2000), $d;'

export OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive
suppressions=()
[ -f "$here/tests/valgrind.supp" ] && suppressions=(--suppressions="$here/tests/valgrind.supp")
failed=0
check() {
    local expected=$1 name=$2
    shift 2
    local status=0
    valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --num-callers=30 "${suppressions[@]}" "$exe" "$@" >"$name.log" 2>&1 || status=$?
    if [ "$status" -ne "$expected" ]; then
        cat "$name.log"
        echo "FAILED: $name (status $status, expected $expected): plomert $*"
        failed=1
    else
        echo "ok: $name"
    fi
}
check 0 default -i source.wav -k 3 -o out.wav
check 0 components -i source.wav -k 3 -o out-s.wav -s 1
check 0 xsynth -i source.wav -t target.wav -p xsynth_inj -k 3 -c 4 -o out-x.wav
check 255 refused -i ulaw.wav -o out-r.wav
[ -f out.wav ] && [ -f out-s.wav ] && [ -f out-x.wav ] && [ ! -e out-r.wav ] || {
    echo "FAILED: outputs missing or unexpected"
    failed=1
}
[ "$(ls component_out | wc -l)" -eq 12 ] || {
    echo "FAILED: component files missing"
    failed=1
}
exit $failed
