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

// DF 4 with the address overlaid on its parity.
std::vector<uint8_t> df4_message(uint32_t address)
{
    std::vector<uint8_t> m(14, 0);
    m[0] = 0x20;
    m[1] = 0x10;
    uint32_t parity = compute_syndrome(m.data(), 7) ^ address;
    m[4] = static_cast<uint8_t>(parity >> 16);
    m[5] = static_cast<uint8_t>(parity >> 8);
    m[6] = static_cast<uint8_t>(parity);
    return m;
}

struct pipeline {
    test_parser t;
    fetch_task slices[10]{};
    std::vector<candidate> storage[10];
    std::vector<uint32_t> checks[10], misses[10];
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
            checks[k].resize(2400);
            misses[k].resize(2400);
            slices[k].checks = checks[k].data();
            slices[k].miss_address = misses[k].data();
        }
        t.p.decode_tasks = slices;
    }
    void add(uint32_t position, const std::vector<uint8_t> &m)
    {
        fetch_task &s = slices[position / 2400];
        candidate &c = s.candidates[s.candidate_count++];
        memcpy(c.msg, m.data(), 14);
        c.syndrome = compute_syndrome(c.msg, (c.msg[0] >> 3) < 16 ? 7 : 14);
        c.position = position;
        c.envelope = envelope.data() + position;
    }
    // As the search's screen leaves a candidate: for the decoder to
    // validate (missed 0), or rejected unless missed came in since.
    void add_screened(uint32_t position, const std::vector<uint8_t> &m, uint32_t missed)
    {
        fetch_task &s = slices[position / 2400];
        s.screened = 1;
        s.snapshot_insertions = snapshot_insertions;
        if (missed)
            s.miss_address[s.candidate_count] = missed;
        else
            s.checks[s.check_count++] = s.candidate_count;
        add(position, m);
    }
    void clear_checks()
    {
        for (auto &s : slices)
            s.check_count = 0;
    }
    uint64_t snapshot_insertions = 0;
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

// A screened slice: the candidates the screen missed are validated only
// when their address was inserted since the snapshot, or when more inserts
// came than the decoder remembers.
TEST(DecodeTask, ScreenedMissesValidatedOnlyForAddressesInsertedSince)
{
    pipeline pl(1);
    const uint32_t A = 0x00A0A0, B = 0x00B0B0;
    whitelist_confirm(&pl.t.p, whitelist_insert(&pl.t.p, B), 28);
    pl.snapshot_insertions = pl.t.p.whitelist_insertions;
    pl.add_screened(100, df17_message(A, 1), 0);   // inserts A
    pl.add_screened(200, df4_message(A), A);       // A came in since: validated
    pl.add_screened(2500, df4_message(B), B);      // B was there before: trusted
    pl.add_screened(2600, df17_message(B, 2), 0);
    pl.add_screened(2700, df4_message(A), A);      // after a check, still rechecked
    decode_task(&pl.t.p);
    ASSERT_EQ(pl.t.out.size(), 4u);
    EXPECT_EQ(pl.t.out[0].timestamp, 100u);
    EXPECT_EQ(pl.t.out[1].timestamp, 200u);
    EXPECT_EQ(pl.t.out[1].address, A);
    EXPECT_EQ(pl.t.out[2].timestamp, 2600u);
    EXPECT_EQ(pl.t.out[3].timestamp, 2700u);

    // 65 inserts since the snapshot: every miss is validated.
    pl.clear_checks();
    pl.snapshot_insertions = pl.t.p.whitelist_insertions;
    for (uint32_t i = 1; i <= 65; i++)
        whitelist_insert(&pl.t.p, 0x100000 + i);
    pl.add_screened(300, df4_message(B), B);
    decode_task(&pl.t.p);
    ASSERT_EQ(pl.t.out.size(), 5u);
    EXPECT_EQ(pl.t.out[4].timestamp, 24000u + 300);
    EXPECT_EQ(pl.t.out[4].address, B);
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
