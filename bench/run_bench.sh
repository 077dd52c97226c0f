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

read -r _ one < <("$BUILD/bench/product_rate" 2579 | grep one_core)
read -r _ all _ threads < <("$BUILD/bench/product_rate" 2579 | grep all_cores)
echo "machine: $cores cores; product (2049x30)*(30x2579): $one GFLOPS on one core, $all GFLOPS on $threads threads"
echo
printf "%-6s %-8s %10s %12s %12s %14s\n" input threads seconds "peak RSS MB" "NMF GFLOPS" "of product rate"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    for t in "$cores" 1; do
        rate=$one
        [ "$t" = 1 ] || rate=$all
        /usr/bin/time -v env OMP_NUM_THREADS="$t" "$BUILD/plomert" -i "$work/in$s.wav" \
            -o "$work/out$s.wav" >/dev/null 2>"$work/time.txt"
        secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); v=0; for(i=1;i<=n;i++) v=v*60+a[i]; print v}' "$work/time.txt")
        rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2/1024}' "$work/time.txt")
        read -r _ _ _ gflops _ < <(OMP_NUM_THREADS="$t" "$BUILD/bench/analysis_rate" "$work/in$s.wav")
        frac=$(awk -v g="$gflops" -v r="$rate" 'BEGIN {printf "%.0f %%", 100 * g / r}')
        printf "%-6s %-8s %10s %12s %12s %14s\n" "${s}s" "$t" "$secs" "$rss" "$gflops" "$frac"
    done
done
