// Whitelist snapshots and the record of inserts since one was taken.
#include "whitelist_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "test_parser.h"
#include "whitelist.h"

namespace {

TEST(WhitelistSnapshot, HoldsEveryAddressAndFewOthersAtAnyFill)
{
    std::mt19937 rng(5);
    whitelist_snapshot *s = whitelist_snapshot_create();
    ASSERT_NE(s, nullptr);
    for (uint32_t fill : {0u, 1u, 250u, 6144u, 0u}) {
        test_parser t;
        std::vector<uint32_t> held;
        // Bucket by bucket, so that every slot fills before any eviction.
        for (uint32_t i = 0; i < fill; i++) {
            uint32_t a = (i % 384) + 384 * (1 + i / 384 + 16 * (rng() % 2000));
            whitelist_insert(&t.p, a);
            held.push_back(a);
        }
        whitelist_snapshot_take(&t.p, s);
        EXPECT_EQ(s->insertions, fill);
        for (uint32_t a : held)
            ASSERT_TRUE(whitelist_snapshot_may_hold(s, a)) << fill;
        uint32_t false_hits = 0;
        for (int k = 0; k < 20000; k++) {
            uint32_t a = rng() & 0xFFFFFFu;
            false_hits += whitelist_find(&t.p, a) == WHITELIST_NONE &&
                          whitelist_snapshot_may_hold(s, a);
        }
        // About one in 256 while the bits grow with the fill; the full
        // table at the largest size, one in 43.
        EXPECT_LE(false_hits, fill == 6144 ? 700u : 200u) << fill;
        EXPECT_FALSE(fill == 0 && false_hits > 0);
    }
    whitelist_snapshot_delete(s);
}

TEST(WhitelistSnapshot, MissedSinceForgetsNothingItWasTold)
{
    test_parser t;
    whitelist_insert(&t.p, 0x111111);
    uint64_t since = t.p.whitelist_insertions;
    EXPECT_TRUE(whitelist_missed_since(&t.p, since, 0x111111)); // before the snapshot
    whitelist_insert(&t.p, 0x222222);
    EXPECT_FALSE(whitelist_missed_since(&t.p, since, 0x222222));
    EXPECT_TRUE(whitelist_missed_since(&t.p, since, 0x333333));
    // The ring remembers 64 inserts; beyond them nothing is sure.
    for (uint32_t i = 0; i < 63; i++)
        whitelist_insert(&t.p, 0x400000 + i);
    EXPECT_FALSE(whitelist_missed_since(&t.p, since, 0x222222));
    EXPECT_TRUE(whitelist_missed_since(&t.p, since, 0x333333));
    whitelist_insert(&t.p, 0x500000);
    EXPECT_FALSE(whitelist_missed_since(&t.p, since, 0x333333));
}

} // namespace
