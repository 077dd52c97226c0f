#!/usr/bin/env bash
# The fault sweeps in full: a 2 s stereo run at 44.1 kHz with -s 1 -k 4 and
# an out.wav in place, with every allocation failing in turn (inside the FFT
# planner too, or every PLANNER_STRIDE-th there), every write, fsync,
# rename, close and mkstemp failing in turn with ENOSPC and with EIO, and
# every allocation made while a temporary is pending; then every allocation
# and every write of the same run from a 24-bit source with --any-pcm
# --bits 24 --level source --dither (the "wide-" rows). Some twenty
# thousand runs (how long they take: bench/NOTES.md). Prints one table row
# per sweep and every run that went wrong; exits 1 when a run went wrong
# that is not a known failure.
# Usage: scripts/fault-sweep.sh [jobs]   (BUILD=build, PLANNER_STRIDE=1, SHARDS=jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${1:-${JOBS:-$(nproc)}}
# Runs of the big sweeps are spread over this many processes.
SHARDS=${SHARDS:-$JOBS}

# Failures whose fix is under way elsewhere: "regular expression|why"; a bad
# run whose description matches is listed as known and does not fail the
# script.
KNOWN_FAILURES=()

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target plomert plomert_tests plomert_fault >/dev/null
TESTS=$BUILD/tests/plomert_tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sweep tests, one full name a line.
"$TESTS" --gtest_list_tests --gtest_filter='Faults/FaultSweep.*:FaultWhileWriting.*' |
    awk '/^[^ ]/ { suite = $1; next } { print suite $1 }' >"$work/tests"

jobs=()
while read -r test; do
    shards=1
    case $test in
        *Allocations*) shards=$SHARDS ;;
    esac
    for ((i = 0; i < shards; ++i)); do
        jobs+=("$test $i/$shards")
    done
done <"$work/tests"

# One process: a sweep test and its shard ("i/n").
run_shard() {
    FAULT_SWEEP_SHARD=$2 "$TESTS" --gtest_filter="$1" >"$work/$(echo "$1 $2" | tr '/ ' '__').txt" 2>&1 || true
}
export -f run_shard
export TESTS work
start=$(date +%s)
printf '%s\n' "${jobs[@]}" | OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive FAULT_SWEEP=full \
    PLANNER_STRIDE=${PLANNER_STRIDE:-1} xargs -P "$JOBS" -L 1 bash -c 'run_shard "$@"' _
end=$(date +%s)

cat "$work"/*.txt | grep -h '^fault-sweep-row ' >"$work/rows" || true
cat "$work"/*.txt | grep -h '^fault-sweep-bad ' | sed 's/^fault-sweep-bad //' >"$work/bad" || true

echo
printf '%-28s %8s %6s %18s %15s %15s %5s\n' family calls runs exit-0-identical clean-failures "(library-abort)" bad
awk '{
    name = $2
    if ($3 > calls[name]) calls[name] = $3
    runs[name] += $4; same[name] += $5; clean[name] += $6 + $7; aborts[name] += $7; bad[name] += $8
    if (!(name in seen)) { seen[name] = 1; order[++n] = name }
}
END {
    for (i = 1; i <= n; ++i) {
        k = order[i]
        printf "%-28s %8d %6d %18d %15d %15d %5d\n", k, calls[k], runs[k], same[k], clean[k], aborts[k], bad[k]
    }
}' "$work/rows"
echo "($(wc -l <"$work/rows") processes, $((end - start)) s with $JOBS jobs)"

echo
echo "How the runs ended (count, sweep, status or signal, last line printed):"
cat "$work"/*.txt | grep -h '^fault-sweep-ending ' | sed 's/^fault-sweep-ending //' |
    sed -E 's/(Analyzing|Synthesizing) (source|target|output) sound \(channel [0-9]\)/\1 \2 sound (channel n)/' |
    sort | uniq -c | sort -k2,2 -k1,1nr

unknown=0
if [ -s "$work/bad" ]; then
    echo
    echo "Runs that went wrong:"
    while IFS= read -r line; do
        # Where in the executable the failing call was made.
        if [[ $line =~ plomert\+(0x[0-9a-f]+) ]]; then
            line="$line [in $(addr2line -f -C -e "$BUILD/plomert" "${BASH_REMATCH[1]}" | head -1 | sed 's/(.*//')]"
        fi
        label="NEW"
        for known in "${KNOWN_FAILURES[@]}"; do
            if grep -qE -- "${known%%|*}" <<<"$line"; then
                label="known: ${known#*|}"
            fi
        done
        [ "$label" = NEW ] && unknown=$((unknown + 1))
        echo "  [$label] $line"
    done <"$work/bad"
fi
[ "$unknown" -eq 0 ]
