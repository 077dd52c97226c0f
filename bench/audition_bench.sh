#!/usr/bin/env bash
# The cost of --audition DIR: the same run with and without the page, in
# turn (which goes first alternates), on a generated stereo 44.1 kHz input
# with the defaults (k = 30), standard output and error on a pipe. Per
# thread count: the median and the fastest wall and CPU (user + system)
# seconds of each, the ratios of the medians (the issue's bound: 1.5), the
# peak memory of each, and the page's size (index.html, sounds, DIR).
# Usage: bench/audition_bench.sh [seconds]   (default: 60)
# Environment: RUNS (default 7), THREADS (default: "nproc 2"), OPTIONS
# (more options for both runs, e.g. "--variations 3").
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${RUNS:-7}
read -r -a threadCounts <<<"${THREADS:-$(nproc) 2}"
read -r -a options <<<"${OPTIONS:-}"
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target plomert make_input >/dev/null
exe=$PWD/$BUILD/plomert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "wall cpu rssMB" of one run, everything it prints into a pipe.
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" 2>&1 | cat >/dev/null
    awk '{printf "%.3f %.3f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/time.txt"
}
# "median fastest" of the numbers on standard input.
summary() {
    sort -n | awk '{v[NR] = $1} END {printf "%.3f %.3f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1]}'
}

"$BUILD/bench/make_input" "$seconds" 44100 "$work/in.wav"
cd "$work"
plain=(-i in.wav -o plain.wav "${options[@]}")
paged=(-i in.wav -o paged.wav "${options[@]}" --audition page)
echo "input: ${seconds} s stereo 44.1 kHz, defaults${options[*]:+ and ${options[*]}}; $runs runs each, in turn"
printf "%-8s %14s %14s %7s   %14s %14s %7s   %9s %9s\n" threads "plain wall" "page wall" ratio \
    "plain cpu" "page cpu" ratio "plain MB" "page MB"
echo "         (median/fastest seconds)"
for t in "${threadCounts[@]}"; do
    : >plain.txt
    : >paged.txt
    for ((r = 0; r < runs; ++r)); do
        if ((r % 2 == 0)); then
            OMP_NUM_THREADS=$t measure "$exe" "${plain[@]}" >>plain.txt
            OMP_NUM_THREADS=$t measure "$exe" "${paged[@]}" >>paged.txt
        else
            OMP_NUM_THREADS=$t measure "$exe" "${paged[@]}" >>paged.txt
            OMP_NUM_THREADS=$t measure "$exe" "${plain[@]}" >>plain.txt
        fi
    done
    cmp -s plain.wav paged.wav || echo "warning: the outputs differ ($t threads)"
    read -r wallA wallAMin < <(cut -d' ' -f1 plain.txt | summary)
    read -r wallB wallBMin < <(cut -d' ' -f1 paged.txt | summary)
    read -r cpuA cpuAMin < <(cut -d' ' -f2 plain.txt | summary)
    read -r cpuB cpuBMin < <(cut -d' ' -f2 paged.txt | summary)
    read -r rssA _ < <(cut -d' ' -f3 plain.txt | summary)
    read -r rssB _ < <(cut -d' ' -f3 paged.txt | summary)
    printf "%-8s %14s %14s %7s   %14s %14s %7s   %9.0f %9.0f\n" "$t" "$wallA/$wallAMin" \
        "$wallB/$wallBMin" "$(awk -v a="$wallA" -v b="$wallB" 'BEGIN {printf "%.2f", b / a}')" \
        "$cpuA/$cpuAMin" "$cpuB/$cpuBMin" "$(awk -v a="$cpuA" -v b="$cpuB" 'BEGIN {printf "%.2f", b / a}')" \
        "$rssA" "$rssB"
done
format=$(sed -n 's/.*"sound_format":"\([a-z]*\)".*/\1/p' page/index.html | head -1)
echo "page: index.html $(du -b page/index.html | cut -f1) bytes; sounds $(du -sb page/sounds | cut -f1) bytes" \
    "($format, $(find page/sounds -type f | wc -l) files; components $(cat page/sounds/comp* | wc -c) bytes);" \
    "DIR $(du -sb page | cut -f1) bytes"
