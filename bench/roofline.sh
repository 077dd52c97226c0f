#!/usr/bin/env bash
# Roofline report: for generated 3 s, 60 s and 600 s stereo 44.1 kHz inputs
# on 1, 2 and all cores, the multiply-adds of the factorisation (both
# channels, 100 updates), the rate it reached, the rate of the same
# multiply-adds as products alone on the product library (in the tiles it
# runs fastest, on the same threads), the fraction between them, and the
# whole tool's wall time on those threads.
#
# Each row is measured for three setups, taking turns: the factorisation's
# widest tiles with the library's kernel set in force (OPENBLAS_CORETYPE
# as the environment sets it), the same with the library's own choice
# (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for the benchmark's own
# commands alone, after the suite's product tests have passed on that
# choice), and the tiles capped at AVX2 (a processor without AVX-512) with
# the kernel set in force. Every figure is the median of ROOFLINE_REPEAT
# runs (default 3) with their range; the load average is printed per input.
# ROOFLINE_THREADS (a list) replaces the thread counts.
# The machine may be shared: read the ranges.
# Usage: bench/roofline.sh [durations...]   (default: 3 60 600)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
REPEAT=${ROOFLINE_REPEAT:-3}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "${JOBS:-6}" \
    --target make_input roofline_rate plomert_tests tool_at_level >/dev/null
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(3 60 600)
libraryChoice=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
# Only a set whose products and factorisation are right here is measured.
"${libraryChoice[@]}" "$BUILD/tests/plomert_tests" --gtest_brief=1 \
    --gtest_filter='Products.*:NmfFused.*' >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
threadCounts=(1 2)
[ "$cores" -gt 2 ] && threadCounts+=("$cores")
# ROOFLINE_THREADS="1 15" measures those counts alone (600 s on one thread
# takes minutes per setup).
[ -n "${ROOFLINE_THREADS:-}" ] && read -r -a threadCounts <<<"$ROOFLINE_THREADS"
setups=(inForce libraryChoice avx2)

# One run of setup $1 on $2 threads, input $3: the roofline line's fields
# and the tool's wall time, into $work/$1.$2.txt.
measure() {
    local setup=$1 threads=$2 input=$3 level=3 run=()
    case $setup in
        libraryChoice) run=("${libraryChoice[@]}") ;;
        avx2) level=2 ;;
    esac
    local line wall
    line=$(OMP_NUM_THREADS="$threads" "${run[@]}" "$BUILD/bench/roofline_rate" "$input" "$level")
    local TIMEFORMAT='%3R'
    wall=$({ time OMP_NUM_THREADS="$threads" "${run[@]}" "$BUILD/bench/tool_at_level" "$level" \
        -i "$input" -o "$work/out.wav" >/dev/null 2>&1; } 2>&1)
    echo "$line tool $wall" >>"$work/$setup.$threads.txt"
}

# "median (min-max)" of field $2 (by name) over the lines of file $1.
figure() {
    awk -v key="$2" '{for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1)}' "$1" | sort -g |
        awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
            if (v[1] == v[NR]) printf "%s", m; else printf "%.3g (%s-%s)", m, v[1], v[NR]}'
}

tiles() {
    case $(awk '{for (i = 1; i < NF; ++i) if ($i == "level") {print $(i + 1); exit}}' "$1") in
        3) echo "AVX-512" ;;
        2) echo "AVX2" ;;
        *) echo "one lane" ;;
    esac
}

echo "| input | threads | tiles | library kernels | multiply-adds | factorisation s | GFLOPS |" \
    "products alone s | GFLOPS | fraction | tool s |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    rm -f "$work"/*.txt
    for _ in $(seq "$REPEAT"); do
        for t in "${threadCounts[@]}"; do
            for setup in "${setups[@]}"; do
                measure "$setup" "$t" "$work/in$s.wav"
            done
        done
    done
    for t in "${threadCounts[@]}"; do
        for setup in "${setups[@]}"; do
            f="$work/$setup.$t.txt"
            paired=$(figure "$f" paired)
            [ "$paired" = 1 ] && pairing=", paired" || pairing=""
            kernels=$(awk '{for (i = 1; i < NF; ++i) if ($i == "kernels") {print $(i + 1); exit}}' "$f")
            [ "$setup" = libraryChoice ] && kernels="$kernels (library's choice)"
            printf "| %s s | %s%s | %s | %s | %s G | %s | %s | %s | %s | %s | %s |\n" \
                "$s" "$t" "$pairing" "$(tiles "$f")" "$kernels" "$(figure "$f" madds)" \
                "$(figure "$f" nmf_seconds)" "$(figure "$f" nmf_gflops)" \
                "$(figure "$f" products_seconds)" "$(figure "$f" products_gflops)" \
                "$(figure "$f" fraction)" "$(figure "$f" tool)"
        done
    done
    echo "| $s s: load average $before before, $(cut -d' ' -f1-3 /proc/loadavg) after |||||||||||"
done
