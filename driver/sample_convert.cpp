// Run-time choice of the sample kernels and the entry points using them.
#include "sample_convert.h"

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// Chooses the sample kernels for the running CPU and sends the unpack and conversion calls through
// them. The table is built at first use, starting with the generic set and adding a vector set
// where the target has one and, if it is optional there, the CPU reports it. The last entry is the
// active one, so the order of the table decides the choice.
extern const sample_kernels sample_kernels_generic;
#if defined(__x86_64__)
extern const sample_kernels sample_kernels_avx2;
#endif
#if defined(__aarch64__) || defined(__arm__)
extern const sample_kernels sample_kernels_neon;
#endif

namespace {

struct kernel_table {
    // Room for the generic set and one vector set; build_table adds without a bounds check.
    const sample_kernels *variants[2];
    int count;
};

kernel_table build_table()
{
    kernel_table t = {};
    t.variants[t.count++] = &sample_kernels_generic;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        t.variants[t.count++] = &sample_kernels_avx2;
#endif
#if defined(__aarch64__)
    t.variants[t.count++] = &sample_kernels_neon;
#elif defined(__arm__)
    if (getauxval(AT_HWCAP) & HWCAP_NEON)
        t.variants[t.count++] = &sample_kernels_neon;
#endif
    return t;
}

const kernel_table &table()
{
    // Initialised once even when several threads arrive together, and alive until exit, so the
    // returned pointers stay valid.
    static const kernel_table t = build_table();
    return t;
}

} // namespace

const sample_kernels *const *sample_kernel_variants(int *count)
{
    *count = table().count;
    return table().variants;
}

const sample_kernels *sample_kernels_active(void)
{
    return table().variants[table().count - 1];
}

void unpack_samples(const uint8_t *packed, uint16_t *samples, uint32_t count)
{
    sample_kernels_active()->unpack(packed, samples, count);
}

void convert_samples_int16(const uint16_t *source, int16_t *destination, uint32_t count)
{
    sample_kernels_active()->to_int16(source, destination, count);
}

void convert_samples_float(const uint16_t *source, float *destination, uint32_t count)
{
    sample_kernels_active()->to_float(source, destination, count);
}
