// Run-time choice of the kernel variant.
#include "kernels.h"

#include "demod_internal.h"

#include <cstdio>
#include <cstdlib>

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#if defined(__aarch64__) || defined(__arm__)
bool demod_cpu_has_neon()
{
#if defined(__arm__)
    // NEON is optional on 32-bit ARM, so the kernel's capability bits decide.
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
    return true;
#endif
}
#endif

// Each table is named only under the architecture guard that declares it; the base table is the
// fallback on every target.
const demod_kernels *demod_kernels_select()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return &demod_kernels_avx2;
#endif
#if defined(__aarch64__) || defined(__arm__)
    if (demod_cpu_has_neon())
        return &demod_kernels_neon;
#endif
    return &demod_kernels_base;
}

// The order 0, 1, 2 must match the per-rate arrays in demod_kernels.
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
    // Selection runs once, on the first call; the static's initialisation is thread-safe, and
    // later calls return the same table.
    static const demod_kernels *const chosen = demod_kernels_select();
    return chosen;
}
