#!/usr/bin/env bash
# Every fault run in turn, with a short soak; prints each verdict line and
# ends with status 1 when any run failed. About 12 minutes.
#   tools/faults/run_all.sh [soak seconds]   (default 60)
# Environment: BUILD_DIR (default build), where the simulated-receiver build
# and the signal synthesiser are built first.
set -uo pipefail
cd "$(dirname "$0")/../.."

soak=${1:-60}
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" >/dev/null || exit 1
cmake --build "$build_dir" -j"$(nproc)" --target tarvik_adsb_sim tarvik_synth >/dev/null || exit 1

failed=0
for run in "unplug_replug.py" "client_churn.py" "slow_reader.py" "push_clients.py" \
           "signals.py" "overload.py" "soak.py --seconds $soak"; do
    echo "== $run"
    # shellcheck disable=SC2086
    BUILD_DIR=$build_dir timeout 900 python3 tools/faults/$run || failed=1
done
exit "$failed"
