// Kernels built with AVX2 (this file gets -mavx2 on x86-64).
#include "kernels.h"

#if defined(__x86_64__)
#define KERNEL_NS kernels_avx2_ns
#define KERNEL_TABLE demod_kernels_avx2
#define KERNEL_NAME "avx2"
#define KERNEL_LANE_MULTIPLY 1
#define KERNEL_AVX2_INTRINSICS 1
#include <immintrin.h>
#include "kernels.inc"
#endif
