// Run-time choice of the kernel variant.
#include "kernels.h"

#include "demod_internal.h"

#include <cstdio>
#include <cstdlib>

const demod_kernels *demod_kernels_select()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return &demod_kernels_avx2;
#endif
    return &demod_kernels_base;
}

uint32_t demod_rate_index(uint32_t r)
{
    // A programming error, not an input error: checked in every build.
    if (r != 6 && r != 10 && r != 12) {
        fprintf(stderr, "adsb_parser: samples_per_chip %u is not 6, 10 or 12\n", r);
        abort();
    }
    return r == 6 ? 0u : r == 10 ? 1u : 2u;
}

const demod_kernels *demod_active_kernels()
{
    static const demod_kernels *const chosen = demod_kernels_select();
    return chosen;
}
