#!/usr/bin/env bash
# Many runs at once, and short files on many cores, in one run:
#  (a)  a batch of 30 three-second stereo 44.1 kHz files through GNU parallel,
#       one run per core, with the default threads and with --threads 1;
#  (a') one 3 s run with the defaults and with --threads 1 while a busy loop
#       runs on every core beside it;
#  (b)  single 1 s, 3 s, 10 s and 60 s stereo runs on all cores and on one:
#       wall and CPU time (user + system), medians of REPEAT.
# Every case runs with the defaults and with --threads 1 in turn.
# Each row says whether it meets its target. Run it on a quiet machine: the
# automatic thread count leaves CPUs that other processes keep busy alone.
# Usage: bench/batch_bench.sh        (PLOMERT=path times another executable;
#                                     REPEAT=n repetitions, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh parallel
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target plomert make_input >/dev/null
TOOL=$(realpath "${PLOMERT:-$BUILD/plomert}")
REPEAT=${REPEAT:-5}
cores=$(nproc)
work=$(mktemp -d)
loops=()
cleanup() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# "wall cpu" of one command in seconds, to the millisecond (bash's time;
# /usr/bin/time rounds to 10 ms, a tenth of a short run).
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
}
# "wall cpu wall1 cpu1": the medians of REPEAT runs of the command with its
# options and of the same with --threads 1, taking turns, so that a change
# in the machine's load meets both alike.
turns() {
    local tool=$1
    shift
    for _ in $(seq "$REPEAT"); do
        echo "all $(timed "$tool" "$@")"
        echo "one $(timed "$tool" --threads 1 "$@")"
    done >"$work/turns.txt"
    for k in all one; do
        for f in 2 3; do
            awk -v k="$k" -v f="$f" '$1 == k {print $f}' "$work/turns.txt" | sort -n |
                awk '{v[NR] = $1} END {printf "%.3f ", v[int((NR + 1) / 2)]}'
        done
    done
    echo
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
# The batch, the tool's options given, as one command for turns.
batchTool() {
    parallel --will-cite -j "$cores" "$TOOL" "$@" -i {} -o "$work/out/{/}" ::: "$work"/batch/*.wav
}
read -r aw _ a1 _ < <(turns batchTool)
ratio=$(awk -v a="$aw" -v b="$a1" 'BEGIN {printf "%.2f", a / b}')
printf "%-34s %9ss %11ss %7s  %s\n" "(a) batch" "$aw" "$a1" "$ratio" \
    "<= 1.3: $(verdict "$ratio" "<=" 1.3)"

for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    loops+=($!)
done
sleep 1
read -r lw _ l1 _ < <(turns "$TOOL" -i "$work/in3.wav" -o "$work/o.wav")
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
    read -r w c w1 c1 < <(turns "$TOOL" -i "$work/in$s.wav" -o "$work/o.wav")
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
