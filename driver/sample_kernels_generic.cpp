// Kernels for the baseline instruction set of the target.
#include <cstring>

#include "sample_convert.h"

namespace generic {
#include "sample_kernels.inc"
}

extern const sample_kernels sample_kernels_generic = {
    .name = "generic",
    .unpack = generic::kernel_unpack,
    .to_int16 = generic::kernel_to_int16,
    .to_float = generic::kernel_to_float,
};
