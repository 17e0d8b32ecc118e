// Kernels built with AVX2 (this file gets -mavx2 on x86-64); only called when
// the CPU has it.
#include <cstring>

#include "sample_convert.h"

#if defined(__x86_64__)
namespace avx2 {
#include "sample_kernels.inc"
}

extern const sample_kernels sample_kernels_avx2 = {
    .name = "avx2",
    .unpack = avx2::kernel_unpack,
    .to_int16 = avx2::kernel_to_int16,
    .to_float = avx2::kernel_to_float,
};
#endif
