#!/usr/bin/env bash
# Set-up, build and the two everyday jobs:
#   tools/dev.sh demo   decode the built-in test signal (no receiver needed)
#   tools/dev.sh test   build and run every test
# Environment: BUILD_DIR (default build), TARVIK_SANITIZE (e.g. address,undefined),
# TARVIK_WERROR=ON, CTEST_ARGS (extra ctest arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-demo}
build_dir=${BUILD_DIR:-build}
packages=(build-essential cmake pkg-config libusb-1.0-0-dev libgtest-dev libgmock-dev
          umockdev libumockdev-dev
          libbenchmark-dev python3 python3-matplotlib nlohmann-json3-dev libudev-dev pandoc
          groff-base)
# promtool checks the metrics file in the tests; its package brings a server
# that must not start.
tool_packages=(prometheus)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -ne 0 ]; then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
    if [ "$job" = test ]; then bash tools/install_without_service.sh "${tool_packages[@]}"; fi
}

build() {
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
        -DTARVIK_SANITIZE="${TARVIK_SANITIZE:-}" -DTARVIK_WERROR="${TARVIK_WERROR:-OFF}" \
        -DTARVIK_BUILD_BENCH="${TARVIK_BUILD_BENCH:-ON}" >/dev/null
    cmake --build "$build_dir" -j"$(nproc)"
}

install_missing
build
case "$job" in
    demo)
        echo "== built-in test signal (fake.test)" >&2
        "$build_dir"/app/tarvik_adsb -F fake.test
        echo "== synthesised scene: 50 aircraft, 2 seconds at 12 MSPS" >&2
        "$build_dir"/tools/synth/tarvik_synth -o "$build_dir"/demo_scene.bin -d 2
        "$build_dir"/app/tarvik_adsb -F "$build_dir"/demo_scene.bin
        ;;
    test)
        ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
        ;;
    *)
        echo "usage: $0 demo|test" >&2
        exit 2
        ;;
esac
