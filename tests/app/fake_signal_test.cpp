// The built-in test signal: length, chip shapes and the frame contents.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_signal.h"

namespace {

// A high chip holds the quarter-rate tone, a low chip is mid-scale.
bool chip_high(const uint16_t *s, uint32_t r)
{
    for (uint32_t i = 0; i < r; i++) {
        // The tone repeats every four samples, two at full scale and two at zero, and restarts in
        // each chip: at r = 6 a high chip reads 4095, 4095, 0, 0, 4095, 4095.
        const uint16_t want = (i & 2) ? 0 : 4095;
        if (s[i] != want)
            return false;
    }
    return true;
}

bool chip_low(const uint16_t *s, uint32_t r)
{
    for (uint32_t i = 0; i < r; i++)
        if (s[i] != 2048)
            return false;
    return true;
}

TEST(FakeSignal, FramesAtEveryRate)
{
    // samples is the largest multiple of r that fits in 524288. At r = 6 that is 87381 chips: 364
    // frames of 240 chips, with 21 chips left over for the cut-off frame.
    struct {
        uint32_t r, samples, whole_frames;
    } rates[] = {{6, 524286, 364}, {10, 524280, 218}, {12, 524280, 182}};
    std::vector<uint16_t> buf(524288);
    for (auto rate : rates) {
        const uint32_t r = rate.r;
        // The counter outlives a build, so it must restart at -1 for frame j to carry its error in
        // bit j.
        bad_bit = -1;
        ASSERT_EQ(fake_signal_build(buf.data(), r), rate.samples);
        const uint32_t chips = rate.samples / r;
        ASSERT_EQ(chips / 240, rate.whole_frames);
        // One more frame begins, cut off where the chips end.
        EXPECT_EQ(bad_bit, (int32_t)rate.whole_frames);

        for (uint32_t j = 0; j < rate.whole_frames; j++) {
            const uint16_t *f = buf.data() + (size_t)j * 240 * r;
            for (uint32_t m = 0; m < 16; m++) {
                // The preamble takes 16 chips and the 112 bits take two each, which gives the 240
                // chips of a frame.
                const bool pulse = m == 0 || m == 2 || m == 7 || m == 9;
                ASSERT_TRUE(pulse ? chip_high(f + m * r, r) : chip_low(f + m * r, r))
                    << "r " << r << " frame " << j << " chip " << m;
            }
            uint8_t msg[14] = {};
            for (int b = 0; b < 112; b++) {
                const uint16_t *first = f + (16 + 2 * b) * r;
                const uint16_t *second = first + r;
                const bool one = chip_high(first, r) && chip_low(second, r);
                const bool zero = chip_low(first, r) && chip_high(second, r);
                // Fails when the two chips have the same level or either is malformed, since both
                // flags are then false.
                ASSERT_TRUE(one != zero) << "frame " << j << " bit " << b;
                if (one)
                    msg[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
            }
            uint8_t want[14];
            memcpy(want, fake_test_message, 14);
            // Frame j has bit j inverted, counted from the top bit of byte 0: frame 10 differs by
            // 0x20 in byte 1. The bound also keeps the index inside the 14 bytes.
            if (j < 112)
                want[j >> 3] ^= (uint8_t)(0x80 >> (j & 7));
            ASSERT_EQ(memcmp(msg, want, 14), 0) << "r " << r << " frame " << j;
        }
    }
}

TEST(FakeSignal, BadBitCountsOnAcrossBuilds)
{
    std::vector<uint16_t> buf(524288);
    bad_bit = -1;
    fake_signal_build(buf.data(), 6);
    fake_signal_build(buf.data(), 6);
    // Each build begins 365 frames, the cut-off one included, so the counter goes from -1 to 364
    // and then to 729.
    EXPECT_EQ(bad_bit, 2 * 365 - 1);
    // Past bit 111 every frame is intact: the second build carries no error.
    uint8_t msg[14] = {};
    const uint16_t *f = buf.data();
    for (int b = 0; b < 112; b++)
        if (chip_high(f + (16 + 2 * b) * 6, 6))
            msg[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
    EXPECT_EQ(memcmp(msg, fake_test_message, 14), 0);
}

TEST(FakeSignal, TestMessageIsDf17OfTheTestAircraft)
{
    // The format is the top five bits of the first byte, and the address is the next three bytes,
    // highest first.
    EXPECT_EQ(fake_test_message[0] >> 3, 17);
    EXPECT_EQ((fake_test_message[1] << 16) | (fake_test_message[2] << 8) | fake_test_message[3],
              0x3C6756);
}

} // namespace
