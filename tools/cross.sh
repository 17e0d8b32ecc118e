#!/usr/bin/env bash
# Cross-build for ARM boards on x86-64 Debian 12, tests under qemu user mode:
#   tools/cross.sh arm64|armhf [build|test]
# Installs what is missing first (adds the dpkg architecture; sudo only when
# not root). Environment: BUILD_DIR (default build-<arch>), TARVIK_WERROR=ON,
# TARVIK_BUILD_BENCH (default OFF), SKIP_LABELS (test labels to leave out as
# well, e.g. long), CTEST_ARGS (extra ctest arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
job=${2:-build}
case "$arch" in
    arm64) triple=aarch64-linux-gnu ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *)
        echo "usage: $0 arm64|armhf [build|test]" >&2
        exit 2
        ;;
esac
build_dir=${BUILD_DIR:-build-$arch}
bench=${TARVIK_BUILD_BENCH:-OFF}
# The target's runtime (libc, libstdc++) comes from its multiarch packages,
# which the emulator runs the tests on; promtool (prometheus) runs on the host.
packages=(cmake pkg-config qemu-user nlohmann-json3-dev "g++-$triple"
          "libusb-1.0-0-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch"
          "libstdc++6:$arch")
[ "$bench" = ON ] && packages+=("libbenchmark-dev:$arch")

install_missing() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        $sudo dpkg --add-architecture "$arch"
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

install_missing
bash tools/install_without_service.sh prometheus
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triple.cmake" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIK_WERROR="${TARVIK_WERROR:-OFF}" \
    -DTARVIK_BUILD_BENCH="$bench" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
case "$job" in
    build) ;;
    test)
        # Tests labelled needs_native_speed wait on the wall clock (tests/CMakeLists.txt).
        skip="needs_native_speed${SKIP_LABELS:+|$SKIP_LABELS}"
        ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" -LE "^($skip)\$" \
            ${CTEST_ARGS:-}
        if [ "$arch" = armhf ]; then
            # Again on a CPU without NEON: the baseline kernels are chosen and run.
            echo "== kernel tests on an ARMv7 CPU without NEON" >&2
            QEMU_CPU=cortex-a15,neon=off ctest --test-dir "$build_dir" --output-on-failure \
                -j"$(nproc)" -R 'Rectify|Search|SampleConvert' ${CTEST_ARGS:-}
        fi
        ;;
    *)
        echo "usage: $0 arm64|armhf [build|test]" >&2
        exit 2
        ;;
esac
