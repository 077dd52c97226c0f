#!/usr/bin/env bash
# End-to-end benchmark: the tool on generated 10 s, 60 s and 600 s stereo
# 44.1 kHz inputs with the defaults, on all cores and on one, with wall time,
# peak memory, and the analysis's rate against the machine's product rate at
# the factorisation's shapes on one core and on the same number of cores.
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

# The machine's rate drifts (it is shared), so each row measures it again
# just before the analysis it is compared with.
echo "machine: $cores cores; products (2049x30)*(30x2579), single-threaded BLAS."
echo "  core: one thread alone; team: the same threads as the run, each on its own"
echo "  products, the better of whole products and 256x32 tiles of them."
echo "  'of core x n': NMF rate / (core rate x threads); 'of team': NMF rate / team rate."
echo
printf "%-6s %-8s %8s %9s %8s %8s %8s %12s %8s\n" input threads seconds "RSS MB" "NMF" core team "of core x n" "of team"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    for t in "$cores" 1; do
        /usr/bin/time -v env OMP_NUM_THREADS="$t" "$BUILD/plomert" -i "$work/in$s.wav" \
            -o "$work/out$s.wav" >/dev/null 2>"$work/time.txt"
        secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); v=0; for(i=1;i<=n;i++) v=v*60+a[i]; printf "%.2f", v}' "$work/time.txt")
        rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2/1024}' "$work/time.txt")
        rates=$(OMP_NUM_THREADS="$t" "$BUILD/bench/product_rate" 2579)
        core=$(awk '/^one_core_gflops/ {print $2}' <<<"$rates")
        team=$(awk '/^all_cores(_tiled)?_gflops/ {if ($2 > m) m = $2} END {print m}' <<<"$rates")
        read -r _ _ _ gflops _ < <(OMP_NUM_THREADS="$t" "$BUILD/bench/analysis_rate" "$work/in$s.wav")
        perCore=$(awk -v g="$gflops" -v r="$core" -v n="$t" 'BEGIN {printf "%.0f %%", 100 * g / (r * n)}')
        ofTeam=$(awk -v g="$gflops" -v r="$team" 'BEGIN {printf "%.0f %%", 100 * g / r}')
        printf "%-6s %-8s %8s %9s %8s %8s %8s %12s %8s\n" "${s}s" "$t" "$secs" "$rss" "$gflops" "$core" "$team" "$perCore" "$ofTeam"
    done
done
