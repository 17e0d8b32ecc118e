#include "whitelist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "test_parser.h"
#include "whitelist_snapshot.h"

namespace {

TEST(Whitelist, SecondLongMessageReachesThreshold)
{
    test_parser t(12, 5);
    uint32_t a = 0x4840D6;
    ASSERT_EQ(whitelist_find(&t.p, a), WHITELIST_NONE);
    int32_t slot = whitelist_insert(&t.p, a);
    EXPECT_EQ(slot, static_cast<int32_t>((a % 384) * 16));
    EXPECT_EQ(whitelist_find(&t.p, a), slot);
    EXPECT_FALSE(whitelist_confirm(&t.p, slot, 112));
    EXPECT_EQ(t.p.whitelist_confidence[slot], 112u);
    EXPECT_EQ(t.p.aircraft_count, 0);
    t.p.whitelist_age[slot] = 77;
    EXPECT_TRUE(whitelist_confirm(&t.p, slot, 112));
    EXPECT_EQ(t.p.whitelist_confidence[slot], 224u);
    EXPECT_EQ(t.p.aircraft_count, 1);
    EXPECT_EQ(t.p.whitelist_age[slot], 0u);
    // Further messages only refresh the age.
    t.p.whitelist_age[slot] = 5;
    EXPECT_TRUE(whitelist_confirm(&t.p, slot, 112));
    EXPECT_EQ(t.p.whitelist_confidence[slot], 224u);
    EXPECT_EQ(t.p.whitelist_age[slot], 0u);
    EXPECT_EQ(t.p.aircraft_count, 1);
}

TEST(Whitelist, ThresholdOneWhitelistsOnFirstConfirm)
{
    test_parser t(12, 1);
    int32_t slot = whitelist_insert(&t.p, 0x123456);
    EXPECT_TRUE(whitelist_confirm(&t.p, slot, 28));
    EXPECT_EQ(t.p.aircraft_count, 1);
}

TEST(Whitelist, FullBucketEvictsOldestThenFirst)
{
    test_parser t(12, 5);
    const uint32_t base = 7;
    // Sixteen addresses of bucket 7 fill it in slot order.
    for (uint32_t i = 0; i < 16; i++) {
        int32_t slot = whitelist_insert(&t.p, base + 384 * (i + 1));
        ASSERT_EQ(slot, static_cast<int32_t>(base * 16 + i));
        whitelist_confirm(&t.p, slot, 140); // all whitelisted, all ages 0
    }
    ASSERT_EQ(t.p.aircraft_count, 16);
    // All ages equal: the first slot goes.
    int32_t slot = whitelist_insert(&t.p, base + 384 * 100);
    EXPECT_EQ(slot, static_cast<int32_t>(base * 16));
    EXPECT_EQ(t.p.aircraft_count, 15);
    EXPECT_EQ(whitelist_find(&t.p, base + 384 * 1), WHITELIST_NONE);
    EXPECT_EQ(t.p.whitelist_confidence[slot], 0u);
    whitelist_confirm(&t.p, slot, 56);
    // The largest age goes, the lowest slot among equal largest ages.
    t.p.whitelist_age[base * 16 + 3] = 9;
    t.p.whitelist_age[base * 16 + 5] = 12;
    t.p.whitelist_age[base * 16 + 11] = 12;
    slot = whitelist_insert(&t.p, base + 384 * 101);
    EXPECT_EQ(slot, static_cast<int32_t>(base * 16 + 5));
    EXPECT_EQ(t.p.whitelist_age[slot], 0u);
    EXPECT_EQ(t.p.aircraft_count, 14);
    // Evicting a slot below the threshold leaves the count.
    t.p.whitelist_age[base * 16] = 50;
    slot = whitelist_insert(&t.p, base + 384 * 102);
    EXPECT_EQ(slot, static_cast<int32_t>(base * 16));
    EXPECT_EQ(t.p.aircraft_count, 14);
    EXPECT_EQ(t.confirmed_slots(), t.p.aircraft_count);
    // A freed slot is taken before any eviction.
    t.p.whitelist_address[base * 16 + 9] = 0;
    EXPECT_EQ(whitelist_insert(&t.p, base + 384 * 103), static_cast<int32_t>(base * 16 + 9));
}

// 12 MSPS, 10 ms blocks: each aging adds 1000 units of 10 us.
TEST(Whitelist, AgingFreesAfterTimeout)
{
    test_parser t(6, 5, 1);
    t.p.block_samples = 120000;
    int32_t known = whitelist_insert(&t.p, 0xABCDEF);
    whitelist_confirm(&t.p, known, 224);
    int32_t weak = whitelist_insert(&t.p, 0x000101);
    whitelist_confirm(&t.p, weak, 56);
    ASSERT_EQ(t.p.aircraft_count, 1);
    for (int i = 0; i < 100; i++)
        whitelist_aging(&t.p);
    EXPECT_EQ(t.p.whitelist_age[known], 100000u); // exactly the limit: kept
    EXPECT_EQ(whitelist_find(&t.p, 0xABCDEF), known);
    whitelist_aging(&t.p);
    EXPECT_EQ(whitelist_find(&t.p, 0xABCDEF), WHITELIST_NONE);
    EXPECT_EQ(whitelist_find(&t.p, 0x000101), WHITELIST_NONE);
    EXPECT_EQ(t.p.aircraft_count, 0);
    // The freed slot keeps its values until it is taken again.
    EXPECT_EQ(t.p.whitelist_confidence[known], 224u);
    EXPECT_EQ(t.p.whitelist_age[known], 101000u);
    // Its next message starts again from 0.
    EXPECT_EQ(whitelist_insert(&t.p, 0xABCDEF), known);
    EXPECT_FALSE(whitelist_confirm(&t.p, known, 112));
    // Free slots do not age.
    uint32_t free_age = t.p.whitelist_age[weak];
    whitelist_aging(&t.p);
    EXPECT_EQ(t.p.whitelist_age[weak], free_age);
}

TEST(Whitelist, TimeoutZeroFreesOnFirstWholeIncrement)
{
    test_parser t(10, 5, 0);
    int32_t slot = whitelist_insert(&t.p, 0x00AA55);
    whitelist_confirm(&t.p, slot, 112);
    t.p.block_samples = 199; // below 10 us: increment 0
    whitelist_aging(&t.p);
    EXPECT_EQ(whitelist_find(&t.p, 0x00AA55), slot);
    t.p.block_samples = 200;
    whitelist_aging(&t.p);
    EXPECT_EQ(whitelist_find(&t.p, 0x00AA55), WHITELIST_NONE);
}

// The passes over the table skip free buckets: a slot left alone in its
// bucket, at either end of the bucket or of the table, is still aged,
// expired and taken into snapshots.
TEST(Whitelist, ALoneSlotAnywhereInItsBucketIsAgedAndSnapshotted)
{
    whitelist_snapshot *s = whitelist_snapshot_create();
    ASSERT_NE(s, nullptr);
    for (uint32_t bucket : {0u, 200u, 383u}) {
        for (uint32_t j : {0u, 1u, 8u, 15u}) {
            test_parser t(6, 5, 1);
            t.p.block_samples = 120000; // 1000 units, limit 100000
            int32_t slot = -1;
            for (uint32_t k = 0; k <= j; k++) {
                slot = whitelist_insert(&t.p, bucket + 384 * (k + 1));
                whitelist_confirm(&t.p, slot, 140);
            }
            for (uint32_t k = 0; k < j; k++) // free the slots before it
                t.p.whitelist_address[bucket * 16 + k] = 0;
            t.p.aircraft_count = 1;
            SCOPED_TRACE(testing::Message() << "bucket " << bucket << " slot " << j);
            ASSERT_EQ(slot, static_cast<int32_t>(bucket * 16 + j));
            uint32_t address = bucket + 384 * (j + 1);
            whitelist_snapshot_take(&t.p, s);
            EXPECT_TRUE(whitelist_snapshot_may_hold(s, address));
            for (int i = 0; i < 100; i++)
                whitelist_aging(&t.p);
            EXPECT_EQ(t.p.whitelist_age[slot], 100000u);
            whitelist_aging(&t.p);
            EXPECT_EQ(whitelist_find(&t.p, address), WHITELIST_NONE);
            EXPECT_EQ(t.p.aircraft_count, 0);
        }
    }
    whitelist_snapshot_delete(s);
}

// A 32-bit product wraps for timeouts above 42949 s (42950 s would become
// 0.33 s); the limit is taken in 64 bits and the age saturates instead of
// wrapping back to "just heard".
TEST(Whitelist, LongTimeoutsDoNotWrap)
{
    struct {
        uint32_t timeout;
        uint32_t start_age;
        bool kept;
    } cases[] = {
        {42950, 0, true},               // one second of blocks below
        {42000, 4200000000u - 999, false},
        {42000, 4200000000u - 1000, true},
        {50000, UINT32_MAX - 10, true},  // saturates at UINT32_MAX
        {3000000000u, UINT32_MAX, true}, // negative as a signed value
    };
    for (const auto &c : cases) {
        test_parser t(6, 5, static_cast<int32_t>(c.timeout));
        t.p.block_samples = 120000; // 1000 units
        int32_t slot = whitelist_insert(&t.p, 0x3C6666);
        whitelist_confirm(&t.p, slot, 140);
        t.p.whitelist_age[slot] = c.start_age;
        int blocks = c.start_age == 0 ? 100 : 1;
        for (int i = 0; i < blocks; i++)
            whitelist_aging(&t.p);
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(whitelist_find(&t.p, 0x3C6666) == slot, c.kept);
        EXPECT_EQ(t.p.aircraft_count, c.kept ? 1 : 0);
        if (c.start_age >= UINT32_MAX - 10) {
            EXPECT_EQ(t.p.whitelist_age[slot], UINT32_MAX);
        }
    }
}

// A plainly written model of the same rules: slots as records, linear scans.
struct model_slot {
    uint32_t address, age, confidence;
};

struct model {
    std::vector<model_slot> slots = std::vector<model_slot>(6144, model_slot{0, 0, 0});
    uint32_t threshold;
    int32_t count = 0;

    int find(uint32_t a) const
    {
        for (int i = 0; i < 6144; i++)
            if (slots[i].address == a && i / 16 == static_cast<int>(a % 384))
                return i;
        return -1;
    }
    int insert(uint32_t a)
    {
        int first = static_cast<int>(a % 384) * 16, pick = -1;
        for (int i = first; i < first + 16 && pick < 0; i++)
            if (slots[i].address == 0)
                pick = i;
        if (pick < 0) {
            pick = first;
            for (int i = first; i < first + 16; i++)
                if (slots[i].age > slots[pick].age)
                    pick = i;
            if (slots[pick].confidence >= threshold)
                count--;
        }
        slots[pick] = {a, 0, 0};
        return pick;
    }
    bool confirm(int s, uint32_t w)
    {
        slots[s].age = 0;
        if (slots[s].confidence >= threshold)
            return true;
        slots[s].confidence += w;
        if (slots[s].confidence >= threshold) {
            count++;
            return true;
        }
        return false;
    }
    void age(uint32_t inc, uint64_t limit)
    {
        for (auto &s : slots) {
            if (!s.address)
                continue;
            s.age += inc;
            if (s.age > limit) {
                s.address = 0;
                if (s.confidence >= threshold)
                    count--;
            }
        }
    }
};

TEST(Whitelist, RandomOperationsMatchModel)
{
    std::mt19937 rng(20261218);
    for (uint32_t threshold : {1u, 5u, 20u}) {
        test_parser t(12, threshold, 1);
        t.p.block_samples = 240 * 1500; // 1500 units, limit 100000
        model m;
        m.threshold = threshold * 28;
        const uint32_t weights[] = {7, 14, 28, 56, 112};
        for (int op = 0; op < 20000; op++) {
            // Few buckets so that evictions happen often.
            uint32_t a = 1 + 384 * (rng() % 40) + rng() % 3;
            unsigned kind = rng() % 100;
            if (kind < 2) {
                whitelist_aging(&t.p);
                m.age(1500, 100000);
            } else {
                int32_t s = whitelist_find(&t.p, a);
                ASSERT_EQ(s, m.find(a));
                if (s < 0) {
                    s = whitelist_insert(&t.p, a);
                    ASSERT_EQ(s, m.insert(a));
                }
                uint32_t w = weights[rng() % 5];
                ASSERT_EQ(whitelist_confirm(&t.p, s, w), m.confirm(s, w));
            }
            ASSERT_EQ(t.p.aircraft_count, m.count);
            ASSERT_EQ(t.p.aircraft_count, t.confirmed_slots());
        }
        for (int i = 0; i < 6144; i++) {
            ASSERT_EQ(t.p.whitelist_address[i], m.slots[i].address);
            if (m.slots[i].address) {
                ASSERT_EQ(t.p.whitelist_age[i], m.slots[i].age);
                ASSERT_EQ(t.p.whitelist_confidence[i], m.slots[i].confidence);
            }
        }
    }
}

} // namespace
