// Whitelist snapshots and the record of inserts since one was taken.
#include "whitelist_recent.h"
#include "whitelist_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A search may rest on a snapshot several takes back (whole blocks of a
// file are searched ahead of their decoding): its filter stays until
// RECENT_FILTERS takes later, then the ring alone answers.
TEST(WhitelistSnapshot, FiltersReachBackAsManySnapshotsAsThereAreFilters)
{
    test_parser t;
    whitelist_snapshot *s = whitelist_snapshot_create();
    ASSERT_NE(s, nullptr);
    whitelist_snapshot_take(&t.p, s);
    const uint64_t since = t.p.whitelist_insertions;
    whitelist_insert(&t.p, 0x222222);
    for (uint32_t take = 1; take < RECENT_FILTERS; take++) {
        whitelist_snapshot_take(&t.p, s);
        const uint64_t *f = whitelist_recent_filter(&t.p, since);
        ASSERT_NE(f, nullptr) << take;
        EXPECT_FALSE(whitelist_recent_filter_clear(f, 0x222222)) << take;
    }
    whitelist_snapshot_take(&t.p, s);
    EXPECT_EQ(whitelist_recent_filter(&t.p, since), nullptr);
    EXPECT_FALSE(whitelist_missed_since(&t.p, since, 0x222222));
    EXPECT_TRUE(whitelist_missed_since(&t.p, since, 0x333333));
    whitelist_snapshot_delete(s);
}

// The same answers as a plain record of every insert, whether or not a
// snapshot (which starts the parser's filter of inserts again) came after
// the count asked about.
TEST(WhitelistSnapshot, MissedSinceMatchesTheRecordOfInsertsAcrossSnapshots)
{
    std::mt19937 rng(19);
    test_parser t;
    whitelist_snapshot *s = whitelist_snapshot_create();
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> inserted;
    for (int op = 0; op < 4000; op++) {
        uint32_t kind = rng() % 10;
        if (kind < 5) {
            uint32_t a = 1 + rng() % 3000; // repeats, and buckets that evict
            whitelist_insert(&t.p, a);
            inserted.push_back(a);
        } else if (kind == 5) {
            whitelist_snapshot_take(&t.p, s);
        } else {
            uint64_t now = inserted.size();
            uint64_t since = now - std::min<uint64_t>(now, rng() % 70);
            uint32_t a = rng() % 2 && since < now ? inserted[since + rng() % (now - since)]
                                                  : 1 + rng() % 3000;
            bool missed = now - since <= WHITELIST_RECENT;
            for (uint64_t i = since; i < now; i++)
                missed = missed && inserted[i] != a;
            ASSERT_EQ(whitelist_missed_since(&t.p, since, a), missed)
                << "op " << op << " since " << since << " address " << a;
        }
    }
    whitelist_snapshot_delete(s);
}

} // namespace
