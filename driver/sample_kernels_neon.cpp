// Kernels built for NEON: every AArch64 CPU has it; on 32-bit ARM this file
// gets -mfpu=neon and is only called when the CPU reports NEON.
#include <cstring>

#include "sample_convert.h"

#if defined(__aarch64__) || defined(__arm__)
namespace neon {
#include "sample_kernels.inc"
}

extern const sample_kernels sample_kernels_neon = {
    .name = "neon",
    .unpack = neon::kernel_unpack,
    .to_int16 = neon::kernel_to_int16,
    .to_float = neon::kernel_to_float,
};
#endif
