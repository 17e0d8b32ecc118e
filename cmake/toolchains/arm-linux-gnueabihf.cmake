# Cross-build for 32-bit ARM Linux with hardware floating point (armhf:
# ARMv7-A, VFPv3-D16, NEON optional) with Debian's cross compiler and the
# armhf multiarch packages; tests run through qemu user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TARVIK_TARGET_TRIPLE arm-linux-gnueabihf)
set(TARVIK_QEMU qemu-arm)
# g++ notes that passing some aggregates changed in GCC 7.1; that matters only
# when mixing objects built before it.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
