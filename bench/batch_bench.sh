#!/usr/bin/env bash
# Many runs at once, and short files on many cores, in one run:
#  (a)  a batch of 30 three-second stereo 44.1 kHz files through GNU parallel,
#       one run per core, with the default threads and with --threads 1;
#  (a') one 3 s run with the defaults and with --threads 1 while a busy loop
#       runs on every core beside it;
#  (b)  single 1 s, 3 s, 10 s and 60 s stereo runs on all cores and on one:
#       wall and CPU time (user + system, /usr/bin/time), median of REPEAT.
# Each row says whether it meets its target. Run it on a quiet machine: the
# automatic thread count leaves CPUs that other processes keep busy alone.
# Usage: bench/batch_bench.sh        (PLOMERT=path times another executable;
#                                     REPEAT=n repetitions, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh time parallel
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target plomert make_input >/dev/null
TOOL=$(realpath "${PLOMERT:-$BUILD/plomert}")
REPEAT=${REPEAT:-3}
cores=$(nproc)
work=$(mktemp -d)
loops=()
cleanup() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# "wall cpu" of one command, seconds.
timed() {
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
    awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/time.txt"
}
# The median "wall cpu" of REPEAT runs of a command (by wall time).
median() {
    for _ in $(seq "$REPEAT"); do timed "$@"; done | sort -n |
        awk '{w[NR] = $1; c[NR] = $2} END {m = int((NR + 1) / 2); print w[m], c[m]}'
}
verdict() {  # verdict VALUE OP LIMIT
    awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
        ok = (op == "<=") ? v <= l : v >= l; print ok ? "met" : "NOT met" }'
}

for s in 1 3 10 60; do
    "$BUILD/bench/make_input" "$s" 44100 "$work/in$s.wav"
done
mkdir -p "$work/batch" "$work/out"
for i in $(seq -w 1 30); do cp "$work/in3.wav" "$work/batch/take$i.wav"; done

echo "machine: $cores cores; $TOOL; load before: $(cut -d' ' -f1-4 /proc/loadavg)"
echo
echo "(a) 30 x 3 s stereo through parallel -j$cores; (a') 3 s with a busy loop on every core"
printf "%-34s %10s %12s %7s  %s\n" case defaults "--threads 1" ratio "target"
batch() {
    median parallel --will-cite -j "$cores" "$TOOL" "$@" -i {} -o "$work/out/{/}" ::: \
        "$work"/batch/*.wav
}
read -r aw _ < <(batch)
read -r a1 _ < <(batch --threads 1)
ratio=$(awk -v a="$aw" -v b="$a1" 'BEGIN {printf "%.2f", a / b}')
printf "%-34s %9ss %11ss %7s  %s\n" "(a) batch" "$aw" "$a1" "$ratio" \
    "<= 1.3: $(verdict "$ratio" "<=" 1.3)"

for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    loops+=($!)
done
sleep 1
read -r lw _ < <(median "$TOOL" -i "$work/in3.wav" -o "$work/o.wav")
read -r l1 _ < <(median "$TOOL" --threads 1 -i "$work/in3.wav" -o "$work/o.wav")
for pid in "${loops[@]}"; do kill "$pid"; done
wait "${loops[@]}" 2>/dev/null || true
loops=()
ratio=$(awk -v a="$lw" -v b="$l1" 'BEGIN {printf "%.2f", a / b}')
printf "%-34s %9ss %11ss %7s  %s\n" "(a') 3 s, every core busy" "$lw" "$l1" "$ratio" \
    "<= 2: $(verdict "$ratio" "<=" 2)"

echo
echo "(b) single runs, stereo 44.1 kHz: all $cores cores against one"
printf "%-6s %9s %8s %9s %8s %8s %9s  %s\n" input "all wall" "all CPU" "one wall" "one CPU" \
    speed-up "CPU x" target
for s in 1 3 10 60; do
    read -r w c < <(median "$TOOL" -i "$work/in$s.wav" -o "$work/o.wav")
    read -r w1 c1 < <(median "$TOOL" --threads 1 -i "$work/in$s.wav" -o "$work/o.wav")
    speed=$(awk -v a="$w1" -v b="$w" 'BEGIN {printf "%.1f", a / b}')
    cpu=$(awk -v a="$c" -v b="$c1" 'BEGIN {printf "%.2f", a / b}')
    case $s in
        1) want=1.5 ;;
        3) want=4 ;;
        *) want=8 ;;
    esac
    target="speed-up >= $want: $(verdict "$speed" ">=" "$want")"
    if [ "$s" -le 3 ]; then
        target="$target; CPU <= 1.5 x: $(verdict "$cpu" "<=" 1.5)"
    fi
    printf "%-6s %8ss %7ss %8ss %7ss %8s %9s  %s\n" "${s}s" "$w" "$c" "$w1" "$c1" "${speed}x" \
        "$cpu" "$target"
done
