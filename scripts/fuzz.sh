#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time, after replaying every kept regression input. A crash, leak
# or timeout makes the script fail; its input is copied to
# tests/fuzz/regressions/<target>/ so that later runs replay it.
# Usage: scripts/fuzz.sh [seconds per target]   (default 60, or $FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-${FUZZ_SECONDS:-60}}
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
TARGETS=(wav cli plan analysis)

# clang, its sanitizer and fuzzer runtimes, and OpenMP for clang.
scripts/install-deps.sh clang libclang-rt-14-dev libomp-14-dev

cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOMERT_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
FLAGS=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=0)
failed=0

keep_artifacts() {
    local target=$1 artifacts=$2 kept=0
    mkdir -p "tests/fuzz/regressions/$target"
    for f in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
        [ -e "$f" ] || continue
        cp "$f" "tests/fuzz/regressions/$target/"
        echo "Kept failing input: $ROOT/tests/fuzz/regressions/$target/$(basename "$f")"
        kept=1
    done
    return $kept
}

for target in "${TARGETS[@]}"; do
    exe="$BUILD/tests/fuzz/fuzz_$target"
    work="$BUILD/fuzz-work/$target"
    artifacts="$work/artifacts"
    rm -rf "$artifacts"
    mkdir -p "$work/corpus" "$artifacts"

    mapfile -t regressions < <(find "tests/fuzz/regressions/$target" -type f ! -name '.*' 2>/dev/null | sort)
    if [ ${#regressions[@]} -gt 0 ]; then
        echo "=== fuzz_$target: replaying ${#regressions[@]} regression input(s) ==="
        if ! "$exe" "${FLAGS[@]}" "${regressions[@]}" >"$work/replay.log" 2>&1; then
            tail -n 40 "$work/replay.log"
            echo "fuzz_$target: a regression input fails again (log: $work/replay.log)"
            failed=1
        fi
    fi

    echo "=== fuzz_$target: ${SECONDS_EACH} s ==="
    # New inputs go to the work corpus; the seeds in the tree stay as they are.
    if "$exe" "${FLAGS[@]}" -max_total_time="$SECONDS_EACH" -artifact_prefix="$artifacts/" \
        "$work/corpus" "tests/fuzz/corpus/$target" >"$work/fuzz.log" 2>&1; then
        grep -E 'DONE' "$work/fuzz.log" | tail -n 1 || true
    else
        tail -n 60 "$work/fuzz.log"
        echo "fuzz_$target failed (log: $work/fuzz.log)"
        failed=1
    fi
    keep_artifacts "$target" "$artifacts" || failed=1
done

if [ "$failed" -ne 0 ]; then
    echo "Fuzzing found failures."
    exit 1
fi
echo "Fuzzing found nothing."
