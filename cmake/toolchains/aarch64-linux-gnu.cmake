# Cross-build for 64-bit ARM Linux (arm64) with Debian's cross compiler and
# the arm64 multiarch packages; tests run through qemu user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TARVIK_TARGET_TRIPLE aarch64-linux-gnu)
set(TARVIK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
