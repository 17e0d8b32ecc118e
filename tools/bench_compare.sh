#!/usr/bin/env bash
# Speed of this tree against another commit (default main), side by side in
# one run: file input at 12, 20 and 24 MSPS on dense and sparse scenes at
# -e 4 and -e 60 (multiple of real time, CPU-s per signal-second), the
# parser's cost per candidate, live mode through the simulated receiver,
# the stage shares (perf), the peak memory of file input and, when
# installed, dump1090-mutability on the same scenes as 2.4 MSPS I/Q
# recordings (on CORES and on its first two), and what the host adds: this
# tree on one core alone, with copies of it on the other cores, and spread
# over them, and the peer and this tree each on one core. Both trees are
# built in Release under $WORK; runs are pinned with taskset, repeated and
# reported as medians.
#
# usage: tools/bench_compare.sh [REF]
# Environment: CORES (taskset list, default 0-5), RUNS (default 5), DURATION
# (scene length, default 10), WORK (default /tmp/tarvik_bench_compare), ONLY
# (some of file,memory,candidate,peer,host,live,stages), JOBS (build jobs, default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
ref=${1:-main}
cores=${CORES:-0-5}
runs=${RUNS:-5}
seconds=${DURATION:-10}
work=${WORK:-/tmp/tarvik_bench_compare}
mkdir -p "$work"

build_tree() { # source folder, build folder
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_BENCH=OFF >/dev/null
    cmake --build "$2" -j"${JOBS:-6}" --target tarvik_adsb tarvik_synth demod decoder \
        tarvik_adsb_sim tarvik_live_bench >/dev/null
    # The replay tool of this tree, against that tree's parser.
    g++ -O2 -std=c++20 -I"$1/demod" -I"$1/decoder" bench/decode_replay.cpp \
        "$2/demod/libdemod.a" "$2/decoder/libdecoder.a" -lpthread -o "$2/decode_replay"
}

rm -rf "$work/before"
mkdir -p "$work/before"
git archive "$ref" | tar -x -C "$work/before"
echo "== building $ref ($(git rev-parse --short "$ref")) and this tree" >&2
build_tree "$work/before" "$work/before/build"
build_tree . "$work/after"

synth="$work/after/tools/synth/tarvik_synth"
for mhz in 12 20 24; do
    [ -f "$work/dense$mhz.bin" ] ||
        "$synth" -o "$work/dense$mhz.bin" -m "$mhz" -a 100 -d "$seconds" -I "$work/dense$mhz.iq"
    [ -f "$work/sparse$mhz.bin" ] ||
        "$synth" -o "$work/sparse$mhz.bin" -m "$mhz" -a 10 -S 20:40 -d "$seconds" \
            -I "$work/sparse$mhz.iq"
done

exec python3 bench/bench_compare.py --work "$work" --cores "$cores" --runs "$runs" \
    --seconds "$seconds" --ref "$ref" --only "${ONLY:-file,memory,candidate,peer,host,live,stages}"
