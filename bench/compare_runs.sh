#!/usr/bin/env bash
# Two builds of the tool (or one build with extra options) run in turn on
# the same generated stereo 44.1 kHz inputs, standard output and error on a
# pipe, so that a change's cost shows against the drift of a shared
# machine: per input and thread count, the median and the fastest of each
# variant's wall times and of its CPU times (user + system, which other
# processes' load disturbs less), and the ratios of the medians.
# Usage: bench/compare_runs.sh OLD_EXE NEW_EXE [durations...]   (default: 10 60)
# Environment: RUNS (default 9), THREADS (default: "nproc 1"), NEW_OPTIONS
# (extra options of the new build, e.g. "--progress always").
set -euo pipefail
cd "$(dirname "$0")/.."
old=$1
new=$2
shift 2
durations=("$@")
[ ${#durations[@]} -gt 0 ] || durations=(10 60)
runs=${RUNS:-9}
read -r -a threadCounts <<<"${THREADS:-$(nproc) 1}"
read -r -a newOptions <<<"${NEW_OPTIONS:-}"
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j "$(nproc)" --target make_input >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "wall cpu" seconds of one run, everything it prints into a pipe.
measure() {
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" 2>&1 | cat >/dev/null
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time.txt"
}
# "median fastest" of the numbers on standard input.
summary() {
    sort -n | awk '{v[NR] = $1} END {printf "%.3f %.3f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1]}'
}

printf "%-6s %-8s %14s %14s %8s   %14s %14s %8s\n" input threads "old wall" "new wall" "new/old" \
    "old cpu" "new cpu" "new/old"
echo "       (median/fastest seconds)"
for s in "${durations[@]}"; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
    for t in "${threadCounts[@]}"; do
        : >"$work/old.txt"
        : >"$work/new.txt"
        for ((r = 0; r < runs; ++r)); do
            # Alternate which goes first, so neither always meets a warm cache.
            if ((r % 2 == 0)); then
                OMP_NUM_THREADS=$t measure "$old" -i "$work/in$s.wav" -o "$work/old.wav" >>"$work/old.txt"
                OMP_NUM_THREADS=$t measure "$new" -i "$work/in$s.wav" -o "$work/new.wav" "${newOptions[@]}" >>"$work/new.txt"
            else
                OMP_NUM_THREADS=$t measure "$new" -i "$work/in$s.wav" -o "$work/new.wav" "${newOptions[@]}" >>"$work/new.txt"
                OMP_NUM_THREADS=$t measure "$old" -i "$work/in$s.wav" -o "$work/old.wav" >>"$work/old.txt"
            fi
        done
        cmp -s "$work/old.wav" "$work/new.wav" || echo "warning: the outputs differ (${s}s, $t threads)"
        read -r oldMed oldMin < <(cut -d' ' -f1 "$work/old.txt" | summary)
        read -r newMed newMin < <(cut -d' ' -f1 "$work/new.txt" | summary)
        read -r oldCpu oldCpuMin < <(cut -d' ' -f2 "$work/old.txt" | summary)
        read -r newCpu newCpuMin < <(cut -d' ' -f2 "$work/new.txt" | summary)
        printf "%-6s %-8s %14s %14s %8s   %14s %14s %8s\n" "${s}s" "$t" "$oldMed/$oldMin" \
            "$newMed/$newMin" "$(awk -v a="$oldMed" -v b="$newMed" 'BEGIN {printf "%.3f", b / a}')" \
            "$oldCpu/$oldCpuMin" "$newCpu/$newCpuMin" \
            "$(awk -v a="$oldCpu" -v b="$newCpu" 'BEGIN {printf "%.3f", b / a}')"
    done
done
