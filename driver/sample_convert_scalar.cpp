// Reference rules of unpacking and conversion, one sample at a time.
#include "sample_convert.h"

namespace {

// Spells out unpacking and both conversions in plain integer and float arithmetic. Words are
// assembled from single bytes, so neither the host's byte order nor the alignment of the packed
// data matters.
uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

void unpack_samples_scalar(const uint8_t *packed, uint16_t *samples, uint32_t count)
{
    // A remainder is ignored: count 20 writes 16 samples.
    for (uint32_t g = 0; g < count / 8; g++) {
        const uint32_t w0 = load_le32(packed + 12 * g);
        const uint32_t w1 = load_le32(packed + 12 * g + 4);
        const uint32_t w2 = load_le32(packed + 12 * g + 8);
        uint16_t *s = samples + 8 * g;
        s[0] = (uint16_t)(w0 >> 20);
        s[1] = (uint16_t)((w0 >> 8) & 0xFFF);
        // This sample straddles two words: low byte 0xAB of w0 and top digit 0xC of w1 give 0xABC.
        s[2] = (uint16_t)(((w0 & 0xFF) << 4) | (w1 >> 28));
        s[3] = (uint16_t)((w1 >> 16) & 0xFFF);
        s[4] = (uint16_t)((w1 >> 4) & 0xFFF);
        s[5] = (uint16_t)(((w1 & 0xF) << 8) | (w2 >> 24));
        s[6] = (uint16_t)((w2 >> 12) & 0xFFF);
        s[7] = (uint16_t)(w2 & 0xFFF);
    }
}

void convert_samples_int16_scalar(const uint16_t *source, int16_t *destination, uint32_t count)
{
    // Adding 0xF800 subtracts 2048 modulo 65536: 0 becomes -32768, 2048 becomes 0 and 4095 becomes
    // 32752.
    for (uint32_t i = 0; i < count; i++)
        destination[i] = (int16_t)(uint16_t)((uint16_t)(source[i] + 0xF800) << 4);
}

void convert_samples_float_scalar(const uint16_t *source, float *destination, uint32_t count)
{
    // The factor is exactly 1/2048, so 0 gives -1.0 and 4095 gives 0.99951171875 without rounding.
    for (uint32_t i = 0; i < count; i++)
        destination[i] = (float)((int32_t)source[i] - 2048) * 0.00048828125f;
}
