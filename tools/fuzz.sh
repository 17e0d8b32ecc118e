#!/usr/bin/env bash
# Fuzz targets (fuzz/): build them with clang and libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and run each from its
# corpus in fuzz/corpus/<target>/.
#   tools/fuzz.sh run [seconds] [target...]    each target for seconds (default 30);
#                                              a crash or failed check fails the run
#   tools/fuzz.sh merge [seconds] [target...]  the same, then merges what was found
#                                              into fuzz/corpus (libFuzzer -merge=1)
# Environment: BUILD_DIR (default build-fuzz), FUZZ_JOBS (parallel builds),
# FUZZ_PARALLEL (targets run at a time, default the number of cores).
# Prints one line per target: executions, coverage (cov) and features (ft).
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-run}
seconds=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
build_dir=${BUILD_DIR:-build-fuzz}
all_targets=(sample_path command_line sample_convert writers scenario beast_reader sample_file)
targets=("${all_targets[@]}")
[ $# -gt 0 ] && targets=("$@")
case "$job" in run|merge) ;; *) echo "usage: $0 run|merge [seconds] [target...]" >&2; exit 2 ;; esac

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIK_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF \
    -DTARVIK_WERROR="${TARVIK_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j"${FUZZ_JOBS:-$(nproc)}" --target fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
root=$(pwd)
bin=$(cd "$build_dir" && pwd) # BUILD_DIR may be relative or absolute
work="$bin/fuzz-work"
mkdir -p "$work"

# One target: its report line goes to $work/$t.result, its status is the
# function's.
fuzz_one() {
    local t=$1 corpus="$root/fuzz/corpus/$1" found="$work/$1" log="$work/$1.log" status=0
    mkdir -p "$corpus" "$found"
    # New inputs go to the work folder; the corpus in the tree is only read.
    "$bin/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=60 \
        -print_final_stats=1 -artifact_prefix="$work/$t-" "$found" "$corpus" >"$log" 2>&1 ||
        status=$?
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
    if [ "$status" -ne 0 ]; then
        {
            echo "FAIL $t (status $status, log $log):"
            grep -E 'check failed|ERROR|SUMMARY' "$log" || tail -20 "$log"
            ls "$work/$t-"* 2>/dev/null || true
        } >"$work/$t.result"
        return 1
    fi
    echo "$t: ${execs:-0} executions in ${seconds} s, ${cov:-no coverage figures}" >"$work/$t.result"
    if [ "$job" = merge ]; then
        "$bin/fuzz/${t}_fuzz" -merge=1 "$corpus" "$found" >>"$log" 2>&1
        echo "$t: corpus $(ls "$corpus" | wc -l) inputs" >>"$work/$t.result"
    fi
}

# As many targets at a time as there are cores (FUZZ_PARALLEL), each on one:
# the stage takes the time of a few targets, not of all of them.
parallel=${FUZZ_PARALLEL:-$(nproc)}
declare -A pid_of
failed=0
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    fuzz_one "$t" &
    pid_of[$t]=$!
done
for t in "${targets[@]}"; do
    if wait "${pid_of[$t]}"; then
        cat "$work/$t.result"
    else
        cat "$work/$t.result" >&2
        failed=1
    fi
done
exit "$failed"
