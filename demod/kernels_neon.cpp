// Kernels built for NEON: every AArch64 CPU has it; on 32-bit ARM this file
// gets -mfpu=neon and its table is chosen only when the CPU reports NEON.
#include "kernels.h"

#if defined(__aarch64__) || defined(__arm__)
#define KERNEL_NS kernels_neon_ns
#define KERNEL_TABLE demod_kernels_neon
#define KERNEL_NAME "neon"
#define KERNEL_LANE_MULTIPLY 1
#define KERNEL_AVX2_INTRINSICS 0
#define KERNEL_VECTOR_BYTES 16
#define KERNEL_NEON_INTRINSICS 1
#include <arm_neon.h>
#include "kernels.inc"
#endif
