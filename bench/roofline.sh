#!/usr/bin/env bash
# Roofline report: for generated 3 s, 60 s and 600 s stereo 44.1 kHz inputs
# on 1, 2 and all cores, the multiply-adds of the factorisation (both
# channels, 100 updates), the rate it reached, the rate of the same
# products alone in the same tiles on the same threads, and the fraction.
# Usage: bench/roofline.sh [durations...]   (default: 3 60 600)
# With ROOFLINE_LIBRARY_CHOICE=1 the product library picks its kernels
# itself: OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for the
# benchmark's own commands (never for tests), after the suite's product
# tests have passed on that choice.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "${JOBS:-6}" --target make_input roofline_rate plomert_tests >/dev/null
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(3 60 600)
run=()
if [ "${ROOFLINE_LIBRARY_CHOICE:-0}" = 1 ]; then
    run=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
    # Only a set whose products are right here is measured.
    "${run[@]}" "$BUILD/tests/plomert_tests" --gtest_brief=1 \
        --gtest_filter='Products.*:NmfFused.*' >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
threadCounts=(1 2 "$cores")
echo "| input | threads | kernels | multiply-adds | factorisation | rate | products alone | rate | fraction |"
echo "|---|---|---|---|---|---|---|---|---|"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    for t in "${threadCounts[@]}"; do
        read -r _ madds _ nmf _ nmfRate _ alone _ aloneRate _ fraction _ _ _ paired _ kernels < <(
            OMP_NUM_THREADS="$t" "${run[@]}" "$BUILD/bench/roofline_rate" "$work/in$s.wav")
        [ "$paired" = 1 ] && pairing=", paired" || pairing=""
        printf "| %s s | %s%s | %s | %s G | %s s | %s GFLOPS | %s s | %s GFLOPS | %s |\n" \
            "$s" "$t" "$pairing" "$kernels" "$madds" "$nmf" "$nmfRate" "$alone" "$aloneRate" \
            "$fraction"
    done
done
