// Preamble filter and the shifts it sets.
#include "demod_fixture.h"

#include <gtest/gtest.h>

// Checks how adsb_parser_set_preamble_filter turns a filter value into the shifts that scale the
// envelope, and how it limits the two filter values. The band-pass and power shifts depend on the
// rate alone, while the envelope shift grows with the filter. That growth keeps the product of
// filter and envelope within 32 bits, which the last test computes in 64 bits.
TEST(PreambleFilter, ShiftTablesForEveryRate)
{
    struct {
        uint32_t r, bpf_shift, power_shift;
        uint32_t pf_lo, pf_hi, envelope_shift;
    } rows[] = {
        {6, 4, 3, 0, 7, 3},   {6, 4, 3, 8, 15, 4},   {6, 4, 3, 16, 31, 5},
        {6, 4, 3, 32, 63, 6}, {10, 4, 1, 0, 15, 3},  {10, 4, 1, 16, 31, 4},
        {10, 4, 1, 32, 63, 5}, {12, 4, 2, 0, 15, 3}, {12, 4, 2, 16, 31, 4},
        {12, 4, 2, 32, 63, 5},
    };
    // One parser serves a whole row, so each call must also replace the shifts left by the call
    // before.
    for (auto &row : rows) {
        bench_parser b(row.r, 16);
        for (uint32_t pf = row.pf_lo; pf <= row.pf_hi; pf++) {
            adsb_parser_set_preamble_filter(&b.p, static_cast<uint8_t>(pf), 0);
            EXPECT_EQ(b.p.preamble_filter, pf);
            EXPECT_EQ(b.p.bpf_shift, row.bpf_shift) << row.r << " " << pf;
            EXPECT_EQ(b.p.power_shift, row.power_shift) << row.r << " " << pf;
            EXPECT_EQ(b.p.envelope_shift, row.envelope_shift) << row.r << " " << pf;
        }
    }
}

TEST(PreambleFilter, LimitsAndTheNonCrcFilter)
{
    bench_parser b(12, 16);
    // 70 is cut to 63. The non-CRC filter counts only when it is below the main one: 10 stays,
    // while 5 or 9 against a main filter of 5 becomes 0.
    adsb_parser_set_preamble_filter(&b.p, 70, 10);
    EXPECT_EQ(b.p.preamble_filter, 63u);
    EXPECT_EQ(b.p.non_crc_preamble_filter, 10u);
    adsb_parser_set_preamble_filter(&b.p, 5, 5);
    EXPECT_EQ(b.p.non_crc_preamble_filter, 0u);
    adsb_parser_set_preamble_filter(&b.p, 5, 9);
    EXPECT_EQ(b.p.non_crc_preamble_filter, 0u);
    adsb_parser_set_preamble_filter(&b.p, 5, 3);
    EXPECT_EQ(b.p.non_crc_preamble_filter, 3u);
    adsb_parser_set_preamble_filter(&b.p, 0, 0);
    EXPECT_EQ(b.p.preamble_filter, 0u);
    EXPECT_EQ(b.p.non_crc_preamble_filter, 0u);
    EXPECT_EQ(b.p.envelope_shift, 3u);
}

TEST(PreambleFilter, ProductOfFilterAndLargestEnvelopeFits)
{
    // Largest envelope: the largest low-pass sum shifted; times pf < 2^32.
    for (uint32_t r : {6u, 10u, 12u}) {
        bench_parser b(r, 16);
        for (uint32_t pf = 1; pf <= 63; pf++) {
            adsb_parser_set_preamble_filter(&b.p, static_cast<uint8_t>(pf), 0);
            // Follows the rectifier's steps on the largest input: band-pass sum, shift, square,
            // shift, low-pass sum, shift.
            uint64_t v = static_cast<uint64_t>(b.p.bpf[4]) * 2048 >> b.p.bpf_shift;
            uint64_t power = (v * v) >> b.p.power_shift;
            uint64_t env = (power * static_cast<uint64_t>(b.p.lpf[4])) >> b.p.envelope_shift;
            ASSERT_LT(env * pf, 1ull << 32) << r << " " << pf;
        }
    }
    // Worked case at r = 10, filter 60: the product 3690501120 is below 4294967296. With a shift
    // of 4 it would be twice that and no longer fit.
    bench_parser b(10, 16, 60);
    EXPECT_EQ(b.p.envelope_shift, 5u);
    EXPECT_EQ(1968267264u >> 5, 61508352u);
    EXPECT_EQ(60ull * 61508352u, 3690501120ull);
}
