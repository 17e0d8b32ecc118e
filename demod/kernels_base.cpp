// Kernels for the baseline instruction set of the target.
#include "kernels.h"

#define KERNEL_NS kernels_base_ns
#define KERNEL_TABLE demod_kernels_base
#define KERNEL_NAME "base"
#define KERNEL_LANE_MULTIPLY 0
#define KERNEL_AVX2_INTRINSICS 0
#define KERNEL_VECTOR_BYTES 16
// SSE2 is part of x86-64; elsewhere the baseline is the compiler's own.
#if defined(__x86_64__)
#define KERNEL_SSE2_INTRINSICS 1
#include <emmintrin.h>
#endif
#include "kernels.inc"
