// Parity arithmetic and the syndrome tables.
#include "parity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

void flip(uint8_t *msg, int k)
{
    msg[k / 8] ^= static_cast<uint8_t>(0x80 >> (k % 8));
}

uint32_t single_bit_syndrome(int bits, int k)
{
    uint8_t msg[14] = {};
    flip(msg, k);
    return compute_syndrome(msg, bits / 8);
}

// Bitwise long division of the whole message: the definition the table
// arithmetic must agree with.
uint32_t remainder_bitwise(const uint8_t *msg, int n)
{
    uint32_t r = 0;
    for (int k = 0; k < n * 8; k++) {
        uint32_t bit = (msg[k / 8] >> (7 - k % 8)) & 1;
        r = (r << 1) | bit;
        if (r & 0x1000000u)
            r ^= 0x1FFF409u;
    }
    return r;
}

class ParityTables : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStderr();
        parity_tables_build(2);
        build_messages = testing::internal::GetCapturedStderr();
    }
    static std::string build_messages;
};
std::string ParityTables::build_messages;

} // namespace

// Test order within the binary is not fixed, so the on-demand sequence is
// checked from whatever state the process is in.
TEST(ParityBuild, OnDemandOnlyGrows)
{
    int32_t before = lut_initialized;
    parity_tables_build(0);
    EXPECT_GE(lut_initialized, 0);
    EXPECT_EQ(lut_initialized, before < 0 ? 0 : before);
    if (before < 0) {
        // fec 0 builds the byte table only.
        uint32_t any = 0;
        for (uint32_t x : syndrome_long_crc)
            any |= x;
        for (uint32_t x : syndrome_2bit_crc)
            any |= x;
        EXPECT_EQ(any, 0u);
        EXPECT_EQ(crc_lut[1], 0xFFF409u);
    }
    parity_tables_build(2);
    EXPECT_EQ(lut_initialized, 2);
    parity_tables_build(1);
    EXPECT_EQ(lut_initialized, 2);
    parity_tables_build(0);
    EXPECT_EQ(lut_initialized, 2);
}

TEST_F(ParityTables, NoOverflowWhileBuilding)
{
    EXPECT_EQ(build_messages, "");
}

TEST_F(ParityTables, CrcLutEntries)
{
    EXPECT_EQ(crc_lut[0], 0u);
    EXPECT_EQ(crc_lut[1], 0xFFF409u);
    EXPECT_EQ(crc_lut[0x80], 0x0706C0u);
    EXPECT_EQ(crc_lut[0xFF], 0xFA0480u);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(crc_lut[i] >> 24, 0u);
}

TEST_F(ParityTables, SyndromeMatchesLongDivision)
{
    uint8_t zero[14] = {};
    EXPECT_EQ(compute_syndrome(zero, 7), 0u);
    EXPECT_EQ(compute_syndrome(zero, 14), 0u);
    uint32_t seed = 12345;
    for (int t = 0; t < 2000; t++) {
        uint8_t msg[14];
        for (auto &b : msg) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        int n = (t & 1) ? 14 : 7;
        ASSERT_EQ(compute_syndrome(msg, n), remainder_bitwise(msg, n)) << t;
    }
}

TEST_F(ParityTables, KnownSingleBitSyndromes)
{
    const uint32_t long_bits[] = {0x3935EA, 0x1C9AF5, 0xF1B77E, 0x78DBBF, 0xC397DB, 0x9E31E9};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(single_bit_syndrome(112, k), long_bits[k]) << k;
    EXPECT_EQ(single_bit_syndrome(56, 0), 0x018567u);
    EXPECT_EQ(single_bit_syndrome(56, 31), 0xFFF409u);
    for (int k = 32; k < 56; k++)
        EXPECT_EQ(single_bit_syndrome(56, k), 1u << (55 - k)) << k;
}

TEST_F(ParityTables, Search1FindsEverySingleError)
{
    for (int bits : {56, 112})
        for (int k = 0; k < bits; k++)
            ASSERT_EQ(search1(bits, single_bit_syndrome(bits, k)), k) << bits << " " << k;
    EXPECT_EQ(search1(112, 0x3935EA), 0);
    EXPECT_EQ(search1(112, 0), SYNDROME_NONE);
    EXPECT_EQ(search1(56, 0), SYNDROME_NONE);
    // 0x3935EA is bit 0 of a long message, not a short-message syndrome.
    EXPECT_EQ(search1(56, 0x3935EA), SYNDROME_NONE);
    EXPECT_EQ(search1(112, 0x123456), SYNDROME_NONE);
    // The screen's yes-or-no form agrees, on every single error, on 0 and
    // on random syndromes that fall into used buckets.
    std::mt19937 rng(7);
    for (int bits : {56, 112}) {
        for (int k = 0; k < bits; k++)
            ASSERT_TRUE(syndrome1_found(bits, single_bit_syndrome(bits, k))) << bits << " " << k;
        ASSERT_FALSE(syndrome1_found(bits, 0));
        for (int i = 0; i < 100000; i++) {
            uint32_t x = rng() & 0xFFFFFFu;
            ASSERT_EQ(syndrome1_found(bits, x), search1(bits, x) != SYNDROME_NONE) << x;
        }
    }
}

TEST_F(ParityTables, TableLayoutIsTheHashedOne)
{
    // Each entry sits in its own bucket, in fill order; empty slots are 0.
    int used = 0;
    for (uint32_t e = 0; e < 256; e++) {
        uint32_t x = syndrome_long_crc[e];
        if (!x)
            continue;
        used++;
        EXPECT_EQ(syndrome1_bucket(x), e / 4);
        EXPECT_EQ(single_bit_syndrome(112, static_cast<int>(syndrome_long_bit[e])), x);
    }
    EXPECT_EQ(used, 112);
    int pairs = 0;
    for (uint32_t e = 0; e < SYNDROME2_BUCKETS * SYNDROME2_SLOTS; e++) {
        uint32_t x = syndrome_2bit_crc[e];
        if (!x)
            continue;
        pairs++;
        EXPECT_EQ(syndrome2_bucket(x), e / 8);
        EXPECT_LT(syndrome_2bit[e][0], syndrome_2bit[e][1]);
        // Slots fill in order: no hole before a used slot.
        if (e % 8) {
            EXPECT_NE(syndrome_2bit_crc[e - 1], 0u);
        }
    }
    EXPECT_EQ(pairs, 6216);
}

TEST_F(ParityTables, Search2RepairsEveryPairOfADf17Message)
{
    // DF 17 message with valid parity (address in the clear).
    uint8_t good[14] = {0x8D, 0x4B, 0x18, 0x4A, 0x58, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint32_t c = remainder_bitwise(good, 14);
    good[11] = static_cast<uint8_t>(c >> 16);
    good[12] = static_cast<uint8_t>(c >> 8);
    good[13] = static_cast<uint8_t>(c);
    ASSERT_EQ(compute_syndrome(good, 14), 0u);
    for (int b = 5; b < 111; b++) {
        for (int k = b + 1; k < 112; k++) {
            uint8_t msg[14];
            memcpy(msg, good, 14);
            flip(msg, b);
            flip(msg, k);
            ASSERT_EQ(search2(msg, compute_syndrome(msg, 14)), 2) << b << " " << k;
            ASSERT_EQ(memcmp(msg, good, 14), 0) << b << " " << k;
        }
    }
}

TEST_F(ParityTables, Search2FindsEveryPairAndRefusesOtherFormats)
{
    for (int b = 0; b < 111; b++) {
        for (int k = b + 1; k < 112; k++) {
            // All-zero message has DF 0: a repair leaving DF 0 (or any DF
            // outside 11/17/18/19) is refused and the message stays as it was.
            uint8_t msg[14] = {};
            flip(msg, b);
            flip(msg, k);
            uint8_t before[14];
            memcpy(before, msg, 14);
            uint32_t x = compute_syndrome(msg, 14);
            ASSERT_EQ(search2(msg, x), 0) << b << " " << k;
            ASSERT_EQ(memcmp(msg, before, 14), 0);
            // The same syndrome on a message that becomes DF 17 is accepted.
            uint8_t df17[14] = {0x88};
            flip(df17, b);
            flip(df17, k);
            ASSERT_EQ(search2(df17, x), 2) << b << " " << k;
            EXPECT_EQ(df17[0], 0x88);
        }
    }
    uint8_t msg[14] = {};
    EXPECT_EQ(search2(msg, 0), 0);
    EXPECT_EQ(search2(msg, 0x3935EA), 0); // a single-bit syndrome is no pair
}
