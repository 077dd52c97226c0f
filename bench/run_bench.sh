#!/usr/bin/env bash
# End-to-end benchmark: the machine's product rate at the factorisation's
# shapes, then the tool on generated 10 s, 60 s and 600 s stereo 44.1 kHz
# inputs with the defaults, on all cores and on one, with wall time, peak
# memory and the analysis's fraction of the product rate.
# Usage: bench/run_bench.sh [durations...]   (default: 10 60 600)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh time
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target plomert make_input product_rate analysis_rate >/dev/null
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(10 60 600)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

rates=$("$BUILD/bench/product_rate" 2579)
one=$(awk '/^one_core_gflops/ {print $2}' <<<"$rates")
all=$(awk '/^all_cores_gflops/ {print $2}' <<<"$rates")
tiled=$(awk '/^all_cores_tiled_gflops/ {print $2}' <<<"$rates")
echo "machine: $cores cores; product (2049x30)*(30x2579), single-threaded BLAS:"
echo "  one core: $one GFLOPS; all cores, whole products: $all GFLOPS; all cores, 256x32 tiles: $tiled GFLOPS"
echo "  'of 1 core x n': NMF rate / (one-core rate x threads used)"
echo "  'of all cores': NMF rate / the better all-cores rate (the one-core rate for 1 thread)"
echo
printf "%-6s %-8s %10s %12s %12s %14s %14s\n" input threads seconds "peak RSS MB" "NMF GFLOPS" "of 1 core x n" "of all cores"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    for t in "$cores" 1; do
        best=$one
        [ "$t" = 1 ] || best=$(awk -v a="$all" -v b="$tiled" 'BEGIN {print (a > b ? a : b)}')
        /usr/bin/time -v env OMP_NUM_THREADS="$t" "$BUILD/plomert" -i "$work/in$s.wav" \
            -o "$work/out$s.wav" >/dev/null 2>"$work/time.txt"
        secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); v=0; for(i=1;i<=n;i++) v=v*60+a[i]; printf "%.2f", v}' "$work/time.txt")
        rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2/1024}' "$work/time.txt")
        read -r _ _ _ gflops _ < <(OMP_NUM_THREADS="$t" "$BUILD/bench/analysis_rate" "$work/in$s.wav")
        perCore=$(awk -v g="$gflops" -v r="$one" -v n="$t" 'BEGIN {printf "%.0f %%", 100 * g / (r * n)}')
        ofAll=$(awk -v g="$gflops" -v r="$best" 'BEGIN {printf "%.0f %%", 100 * g / r}')
        printf "%-6s %-8s %10s %12s %12s %14s %14s\n" "${s}s" "$t" "$secs" "$rss" "$gflops" "$perCore" "$ofAll"
    done
done
