// Kernels built with AVX2 (this file gets -mavx2 on x86-64); only called when
// the CPU has it.
#include <cstring>

#include "sample_convert.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace avx2 {
#include "sample_kernels.inc"

// One packing group (12 bytes, 8 samples) per 128-bit lane: each sample is
// the 16-bit word of two of its bytes, shifted right by 4 or not, and masked
// to 12 bits. Both shuffle and blend act per lane, so two groups go at once.
void unpack_shuffled(const uint8_t *__restrict packed, uint16_t *__restrict samples,
                     uint32_t count)
{
    const __m256i order = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(2, 3, 1, 2, 7, 0, 6, 7, 4, 5, 11, 4, 9, 10, 8, 9));
    const __m256i mask = _mm256_set1_epi16(0x0FFF);
    const uint32_t groups = count / 8;
    uint32_t g = 0;
    // A lane loads 16 bytes for its 12, so the second lane of a pair must
    // have 4 more bytes after its group; the last groups go the plain way.
    for (; g + 3 <= groups; g += 2) {
        const uint8_t *p = packed + 12 * (size_t)g;
        const __m256i in = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p)),
            _mm_loadu_si128((const __m128i *)(p + 12)), 1);
        const __m256i words = _mm256_shuffle_epi8(in, order);
        const __m256i v = _mm256_blend_epi16(words, _mm256_srli_epi16(words, 4), 0x55);
        _mm256_storeu_si256((__m256i *)(samples + 8 * (size_t)g), _mm256_and_si256(v, mask));
    }
    kernel_unpack(packed + 12 * (size_t)g, samples + 8 * (size_t)g, (groups - g) * 8);
}
} // namespace avx2

extern const sample_kernels sample_kernels_avx2 = {
    .name = "avx2",
    .unpack = avx2::unpack_shuffled,
    .to_int16 = avx2::kernel_to_int16,
    .to_float = avx2::kernel_to_float,
};
#endif
