// Kernels for the baseline instruction set of the target.
#include "kernels.h"

#define KERNEL_NS kernels_base_ns
#define KERNEL_TABLE demod_kernels_base
#define KERNEL_NAME "base"
#define KERNEL_LANE_MULTIPLY 0
#define KERNEL_AVX2_INTRINSICS 0
#define KERNEL_VECTOR_BYTES 16
#include "kernels.inc"
