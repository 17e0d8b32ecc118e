// The decoder stage on hand-filled slices: order, consumption, aging and
// the two-run delivery rhythm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "adsb_parser.h"
#include "parity.h"
#include "test_parser.h"
#include "whitelist.h"

namespace {

std::vector<uint8_t> df17_message(uint32_t address, uint8_t tag)
{
    std::vector<uint8_t> m(14, 0);
    m[0] = 0x8D;
    m[1] = static_cast<uint8_t>(address >> 16);
    m[2] = static_cast<uint8_t>(address >> 8);
    m[3] = static_cast<uint8_t>(address);
    m[4] = tag;
    uint32_t parity = compute_syndrome(m.data(), 14);
    m[11] = static_cast<uint8_t>(parity >> 16);
    m[12] = static_cast<uint8_t>(parity >> 8);
    m[13] = static_cast<uint8_t>(parity);
    return m;
}

struct pipeline {
    test_parser t;
    fetch_task slices[10]{};
    std::vector<candidate> storage[10];
    std::vector<uint32_t> envelope;

    explicit pipeline(uint32_t threshold) : t(12, threshold, 1)
    {
        parity_tables_build(1);
        t.p.block_samples = 24000; // 1 ms at 24 MSPS
        envelope.assign(240 * 12 + t.p.block_samples, 0);
        for (int k = 0; k < 10; k++) {
            storage[k].resize(2400);
            slices[k].parser = &t.p;
            slices[k].slice_index = k;
            slices[k].slice_start = 2400 * k;
            slices[k].slice_len = 2400;
            slices[k].candidates = storage[k].data();
        }
        t.p.decode_tasks = slices;
    }
    void add(uint32_t position, const std::vector<uint8_t> &m)
    {
        fetch_task &s = slices[position / 2400];
        candidate &c = s.candidates[s.candidate_count++];
        memcpy(c.msg, m.data(), 14);
        c.syndrome = compute_syndrome(c.msg, 14);
        c.position = position;
        c.envelope = envelope.data() + position;
    }
};

TEST(DecodeTask, SlicesInOrderThenDeliveryAfterWindow)
{
    pipeline pl(1);
    pl.t.p.decode_block_start = 48000;
    pl.add(100, df17_message(0x000111, 1));
    pl.add(7300, df17_message(0x000222, 2));
    pl.add(23990, df17_message(0x000333, 3)); // window ends past the block
    decode_task(&pl.t.p);
    for (const auto &s : pl.slices)
        EXPECT_EQ(s.candidate_count, 0u);
    ASSERT_EQ(pl.t.out.size(), 2u);
    EXPECT_EQ(pl.t.out[0].timestamp, 48100u);
    EXPECT_EQ(pl.t.out[1].timestamp, 55300u);
    EXPECT_EQ(pl.t.p.decode_block_start, 72000u);
    EXPECT_EQ(pl.t.p.aircraft_count, 3);
    // The next run, with nothing new, delivers the held message.
    decode_task(&pl.t.p);
    ASSERT_EQ(pl.t.out.size(), 3u);
    EXPECT_EQ(pl.t.out[2].timestamp, 48000u + 23990);
    EXPECT_EQ(pl.t.out[2].msg[4], 3);
}

// Threshold 5: two detections of one reply at neighbouring positions both
// confirm (whitelisting the aircraft), then merge into one message.
TEST(DecodeTask, NeighbouringDetectionsConfirmTwiceAndMerge)
{
    pipeline pl(5);
    auto m = df17_message(0xABCDEF, 9);
    pl.add(5000, m);
    pl.add(5003, m);
    decode_task(&pl.t.p);
    EXPECT_EQ(pl.t.p.aircraft_count, 1);
    EXPECT_EQ(pl.t.p.queue_count, 0);
    ASSERT_EQ(pl.t.out.size(), 1u); // only the second reached the threshold
    EXPECT_EQ(pl.t.out[0].timestamp, 5003u);
}

TEST(DecodeTask, AgesTheWhitelistEveryRun)
{
    pipeline pl(1);
    pl.add(10, df17_message(0x00BEEF, 0));
    decode_task(&pl.t.p);
    int32_t slot = whitelist_find(&pl.t.p, 0x00BEEF);
    ASSERT_NE(slot, WHITELIST_NONE);
    EXPECT_EQ(pl.t.p.whitelist_age[slot], 100u); // 1 ms = 100 units
    for (int i = 0; i < 1000; i++)
        decode_task(&pl.t.p);
    EXPECT_EQ(whitelist_find(&pl.t.p, 0x00BEEF), WHITELIST_NONE); // 1 s timeout
    EXPECT_EQ(pl.t.p.aircraft_count, 0);
}

} // namespace
