#!/usr/bin/env bash
# The library against the command line: per-call overhead of the C
# interface on a tiny sound (bench/api_calls, Google Benchmark), and one
# analysis and rendering of a 60 s stereo 44.1 kHz file through the Python
# module against the tool on the same file and settings (in turns, median
# and fastest of N runs each), on all cores and on one.
# Usage: bench/library_bench.sh [runs]   (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
runs=${1:-7}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j 6 --target plomert make_input api_calls plomert_python >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/make_input" 60 44100 "$work/in.wav"

echo "=== Per-call overhead (a 0.5 s mono sound, k = 4) ==="
"$BUILD/bench/api_calls" --benchmark_min_time=0.2 2>/dev/null | grep -E "^(BM_|Benchmark|-)" || true

cat >"$work/module.py" <<'PY'
import sys, time, wave
import numpy as np
import plomert
path, out = sys.argv[1], sys.argv[2]
with wave.open(path, "rb") as w:
    y = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels()) / 32768.0
    sr = w.getframerate()
start = time.perf_counter()
a = plomert.analyse(y, sr)
a.render_file(out)
print(f"{time.perf_counter() - start:.3f}")
PY
seconds() { /usr/bin/python3 -c "import sys; print(sys.argv[1])" "$1"; }
echo
echo "=== 60 s stereo, defaults: wall seconds (median / fastest of $runs) ==="
for threads in "$(nproc)" 1; do
    cli=()
    mod=()
    for _ in $(seq "$runs"); do
        s=$(date +%s.%N)
        OMP_NUM_THREADS=$threads "$BUILD/plomert" -i "$work/in.wav" -o "$work/cli.wav" >/dev/null
        e=$(date +%s.%N)
        cli+=("$(awk -v s="$s" -v e="$e" 'BEGIN {printf "%.3f", e - s}')")
        s=$(date +%s.%N)
        OMP_NUM_THREADS=$threads PYTHONPATH="$BUILD/python" /usr/bin/python3 "$work/module.py" \
            "$work/in.wav" "$work/mod.wav" >/dev/null
        e=$(date +%s.%N)
        mod+=("$(awk -v s="$s" -v e="$e" 'BEGIN {printf "%.3f", e - s}')")
    done
    cmp "$work/cli.wav" "$work/mod.wav" || { echo "the module's file differs"; exit 1; }
    stats() { printf "%s\n" "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.3f / %.3f", a[int((NR+1)/2)], a[1]}'; }
    c=$(stats "${cli[@]}")
    m=$(stats "${mod[@]}")
    ratio=$(awk -v c="${c%% *}" -v m="${m%% *}" 'BEGIN {printf "%+.1f %%", 100 * (m - c) / c}')
    printf "threads %-3s tool %s s   module (whole process) %s s   median %s\n" "$threads" "$c" "$m" "$ratio"
done
