#!/usr/bin/env bash
# Exploring one analysis, measured on a generated 60 s stereo 44.1 kHz input
# with the defaults: one run, --variations 10, a run that saves its analysis
# (--analysis, new file) and one that loads it. Each row is the median of
# several repetitions, the four runs taking turns (the machine is shared
# and its speed drifts); the ratios are against the one run.
# Usage: bench/explore_bench.sh [seconds] [repetitions]   (default: 60 5)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target plomert make_input >/dev/null
length=${1:-60}
reps=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/make_input" "$length" 44100 "$work/in.wav"

# Seconds a command takes.
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}'
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The four runs take turns, so a drift of the machine's speed reaches all.
tool=("$BUILD/plomert" -i "$work/in.wav")
ones=() tens=() saves=() loads=()
for ((r = 0; r < reps; r++)); do
    ones+=("$(timed "${tool[@]}" -o "$work/one.wav")")
    tens+=("$(timed "${tool[@]}" -o "$work/ten.wav" --variations 10)")
    rm -f "$work/a.npz"
    saves+=("$(timed "${tool[@]}" -o "$work/save.wav" --analysis "$work/a.npz")")
    loads+=("$(timed "${tool[@]}" -o "$work/load.wav" --analysis "$work/a.npz")")
done
one=$(median "${ones[@]}")
ten=$(median "${tens[@]}")
save=$(median "${saves[@]}")
load=$(median "${loads[@]}")
cmp -s "$work/save.wav" "$work/load.wav" || { echo "loading run differs"; exit 1; }
cmp -s "$work/one.wav" "$work/ten_1.wav" || { echo "variation 1 differs"; exit 1; }

echo "${length} s stereo 44.1 kHz, defaults, $(nproc) cores, median of $reps"
printf "%-26s %8s %10s\n" run seconds "of one run"
row() { printf "%-26s %8s %10s\n" "$1" "$2" "$(awk -v a="$2" -v b="$one" 'BEGIN {printf "%.2f x", a / b}')"; }
row "one run" "$one"
row "--variations 10" "$ten"
row "--analysis (saving)" "$save"
row "--analysis (loading)" "$load"
awk -v t="$ten" -v o="$one" -v s="$save" -v l="$load" 'BEGIN {
    printf "10 variations: %.2f x one run (target <= 2); loading: %.1f x faster than saving (target >= 5)\n",
        t / o, s / l }'
