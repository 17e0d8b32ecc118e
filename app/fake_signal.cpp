/*
 * Fills a sample buffer with copies of one test message, 240 chips each: 16 of preamble, then two
 * for each of 112 bits. bad_bit moves on with each copy and inverts that bit.
 */
#include "fake_signal.h"

int32_t bad_bit = -1;

const uint8_t fake_test_message[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                                       0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};

static bool chip_is_high(uint32_t m)
{
    if (m == 0)
        return true;
    if (m < 16)
        return m == 2 || m == 7 || m == 9;
    const int32_t b = (int32_t)(m / 2 - 8);
    const bool h = (m & 1) != 0;
    const bool v = (fake_test_message[b >> 3] >> (7 - (b & 7))) & 1;
    bool high = v != h; // 1: pulse in the first half, 0: in the second
    if (b == bad_bit)
        high = !high;
    return high;
}

uint32_t fake_signal_build(uint16_t *out, uint32_t r)
{
    const uint32_t chips = 524288 / r;
    uint16_t *p = out;
    for (uint32_t k = 0; k < chips; k++) {
        const uint32_t m = k % 240;
        if (m == 0)
            bad_bit++;
        const bool high = chip_is_high(m);
        // High chips alternate two samples of 4095 with two of 0; low chips stay at 2048.
        for (uint32_t s = 0; s < r; s++)
            *p++ = high ? ((s & 2) ? 0 : 4095) : 2048;
    }
    return chips * r;
}
