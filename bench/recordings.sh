#!/usr/bin/env bash
# Costs of recordings, measured side by side (medians of repeated runs):
#   - file input of a synthesised 24 MSPS file: multiple of real time, CPU
#     seconds and peak memory, without frames and with Beast frames to
#     /dev/null (and with an older build given as OLD_PROGRAM);
#   - live mode at 24 MSPS on 2 cores with and without the recorder (-W):
#     CPU share and lost samples, from tarvik_live_bench.
# usage: bench/recordings.sh [seconds of signal (default 40)] [runs (default 5)]
# Environment: BUILD_DIR (default build), OLD_PROGRAM, WORK_DIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
seconds=${1:-40}
runs=${2:-5}
work=$(mktemp -d "${WORK_DIR:-/tmp}/tarvik_recordings_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build"/tools/synth/tarvik_synth -m 24 -d "$seconds" -o "$work/scene.raw"

# One line per run: wall s, user+sys s, peak RSS KiB.
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

median_report() {
    local name=$1
    shift
    for _ in $(seq "$runs"); do measure "$@"; done | sort -n | awk -v n="$runs" -v s="$seconds" \
        -v name="$name" '{ w[NR] = $1; c[NR] = $2; m[NR] = $3 }
        END { i = int((n + 1) / 2);
              printf "%-28s %6.1fx real time  %6.2f CPU-s  %6.0f MiB peak (median of %d)\n",
                     name, s / w[i], c[i], m[i] / 1024, n }'
}

echo "file input, ${seconds} s at 24 MSPS:"
if [ -n "${OLD_PROGRAM:-}" ]; then
    median_report "older build, no frames" "$OLD_PROGRAM" -m 24 -F "$work/scene.raw"
fi
median_report "no frames" "$build"/app/tarvik_adsb -m 24 -F "$work/scene.raw"
median_report "Beast frames to /dev/null" "$build"/app/tarvik_adsb -m 24 -O beast -F "$work/scene.raw"

echo "live at 24 MSPS on 2 cores:"
live="$build"/tools/tarvik_adsb_sim/tarvik_live_bench
for _ in $(seq 2); do
    echo "without recorder:"
    taskset -c 0,1 "$live" -m 24 -d 15 -- -v | grep -E "^cpu:|lost-sample"
    echo "with recorder (-W):"
    taskset -c 0,1 "$live" -m 24 -d 15 -- -v -W "$work/live.raw" | grep -E "^cpu:|lost-sample"
    rm -f "$work/live.raw"
done
