/*
 * Drives the last decoder stage on hand-made envelopes, without any raw samples being searched.
 * The first two tests call the signal measurement directly and compare its level and noise with a
 * worked value and with a reference routine. The others go through a fixture: emit queues a
 * message with a chosen address and weight, then deliver_until closes a block, and whatever was
 * due by then is read from t.out. Block start and queue live in the parser, so successive
 * deliver_until calls continue one sample timeline and their ends must not go backwards.
 */
#include "delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demod_internal.h"
#include "kernels.h"
#include "test_parser.h"

namespace {

// Envelope of one reply: every data bit has one half at pulse, the other
// at quiet.
std::vector<uint32_t> reply_envelope(uint32_t r, uint32_t pulse, uint32_t quiet)
{
    // 240 chips of r samples: 16 before the data, then 112 bits of two chips. The last entry
    // written is 16r + 222r + r = 239r, so it fits.
    std::vector<uint32_t> e(240 * r, 0);
    for (uint32_t k = 0; k < 112; k++) {
        // Mixes both bit values, so the larger half is sometimes the first and sometimes the
        // second.
        bool one = k % 3 == 0;
        e[16 * r + 2 * r * k] = one ? pulse : quiet;
        e[16 * r + 2 * r * k + r] = one ? quiet : pulse;
    }
    return e;
}

// Owns a parser and the envelopes its candidates point into. When the outer vector grows, the
// inner vectors are moved and their buffers stay put, so pointers from earlier emits remain valid.
struct delivery_fixture {
    test_parser t;
    std::vector<std::vector<uint32_t>> envelopes;

    explicit delivery_fixture(uint32_t r = 12) : t(r) {}

    // Address and weight are passed straight to emit_message, and the message bytes carry neither.
    // The tag in byte 4 shows which of two merged duplicates survived.
    void emit(uint32_t position, uint32_t address, uint32_t weight, uint32_t pulse,
              uint8_t tag = 0, uint32_t len = 14)
    {
        envelopes.push_back(reply_envelope(t.p.samples_per_chip, pulse, 10));
        candidate c{};
        c.position = position;
        c.envelope = envelopes.back().data();
        uint8_t msg[14] = {0x8D, 0, 0, 0, tag};
        emit_message(&t.p, &c, msg, len, address, weight);
    }
    // Runs delivery for a block ending at end.
    void deliver_until(uint64_t end)
    {
        // The block length is derived from the current start, which delivery then advances to end.
        // The difference must fit 32 bits, although the start itself may be larger.
        t.p.block_samples = static_cast<uint32_t>(end - t.p.decode_block_start);
        deliver_messages(&t.p);
    }
};

TEST(Delivery, LevelAndNoiseUndoRectifierScale)
{
    test_parser t(12);
    auto e = reply_envelope(12, 1000, 0);
    float level, noise;
    measure_signal(&t.p, e.data(), 240 * 12, 14, &level, &noise);
    // Mean of the larger halves, times (2^(4+1)/279)^2 * 2^(2+3) / 4.
    double expected = 1000.0 * (32.0 / 279) * (32.0 / 279) * 8.0;
    EXPECT_FLOAT_EQ(level, static_cast<float>(expected));
    EXPECT_EQ(noise, 1.0f); // all quiet halves 0
    // Quiet halves at 500 against pulses at 1000 give half the level as noise. Length 7 measures
    // the short message, whose mean is the same because the halves are uniform.
    auto f = reply_envelope(12, 1000, 500);
    measure_signal(&t.p, f.data(), 240 * 12, 7, &level, &noise);
    EXPECT_FLOAT_EQ(noise, static_cast<float>(expected / 2));
    // A reply starting in the history of a buffer whose own block was
    // rectified one shift coarser: its entries there hold half the value.
    const uint32_t at = 100 * 12;
    // The reply begins at entry 1200 and the history ends at 2880, so its data straddles the two
    // scales. Entries from 2880 on are halved to match the coarser shift, and the result must
    // equal the unmixed one.
    std::vector<uint32_t> g(at + 240 * 12);
    std::copy(f.begin(), f.end(), g.begin() + at);
    for (size_t i = 240 * 12; i < g.size(); i++)
        g[i] /= 2;
    t.p.decode_shifts = envelope_shifts{3, 4};
    float mixed_level, mixed_noise;
    measure_signal(&t.p, g.data() + at, at, 14, &mixed_level, &mixed_noise);
    EXPECT_FLOAT_EQ(mixed_level, static_cast<float>(expected));
    EXPECT_FLOAT_EQ(mixed_noise, static_cast<float>(expected / 2));
    // Past the history only the block's shift counts.
    t.p.decode_shifts = envelope_shifts{2, 4};
    std::vector<uint32_t> h(f);
    for (auto &v : h)
        v /= 2;
    // Position 2688 plus the 16 chips (192 entries) before the data is 2880, exactly the block's
    // first entry. The deviating history shift of 2 must therefore have no influence.
    measure_signal(&t.p, h.data(), 240 * 12 - 16 * 12, 14, &mixed_level, &mixed_noise);
    EXPECT_FLOAT_EQ(mixed_level, static_cast<float>(expected));
}

TEST(Delivery, EveryWayOfSummingGivesTheEntryByEntryRule)
{
    // The scalar sums, the baseline kernel's and this CPU's, for messages
    // wholly in the block, ending their history at each of their entries,
    // and wholly in the history, at a finer, a coarser and the same shift
    // there: level and noise bit for bit.
    auto bits_of = [](float f) {
        // Comparing bit patterns demands exact equality, with no rounding tolerance between the
        // ways of summing.
        uint32_t u;
        memcpy(&u, &f, sizeof u);
        return u;
    };
    std::mt19937 rng(5);
    for (uint32_t r : {6u, 10u, 12u}) {
        test_parser t(r);
        const uint32_t ri = demod_rate_index(r);
        const signal_sums_fn ways[] = {nullptr, demod_kernels_base.signal_sums[ri],
                                       demod_active_kernels()->signal_sums[ri]};
        std::vector<uint32_t> e(480 * r);
        for (int kind = 0; kind < 3; kind++) {
            // Three ranges of input: small values, values within 255 of the 32-bit maximum, where
            // sums kept too narrow would overflow, and the full range.
            for (auto &v : e)
                v = kind == 0 ? rng() % 5000 : kind == 1 ? 0xFFFFFFFFu - (rng() & 0xFF) : rng();
            for (envelope_shifts sh : {envelope_shifts{3, 3}, envelope_shifts{3, 4},
                                       envelope_shifts{4, 3}, envelope_shifts{2, 5}}) {
                for (uint32_t len : {7u, 14u}) {
                    // From wholly in the history to past it.
                    const uint32_t span = 2 * r * (8 * len + 1);
                    // Data starts 16 chips after pos, so from pos = 224r it lies past the 240-chip
                    // history. A short message spans 112 chips and is wholly inside up to 112r;
                    // the scan starts at 110r. A long one spans 224 chips and fits only at 0. The
                    // highest read stays below 226r + 240r = 466r, within the 480r entries.
                    const uint32_t first = 224 * r > span ? 224 * r - span : 0;
                    for (uint32_t pos = first; pos <= 226 * r; pos++) {
                        float level, noise;
                        measure_signal_reference(&t.p, sh, e.data() + pos, pos, len, &level,
                                                 &noise);
                        for (signal_sums_fn sums : ways) {
                            float l = 0, n = 0;
                            measure_signal_with(&t.p, sums, sh, e.data() + pos, pos, len, &l, &n);
                            ASSERT_EQ(bits_of(l), bits_of(level))
                                << "r" << r << " kind " << kind << " shifts " << sh.history << ","
                                << sh.block << " len " << len << " at " << pos;
                            ASSERT_EQ(bits_of(n), bits_of(noise))
                                << "r" << r << " kind " << kind << " shifts " << sh.history << ","
                                << sh.block << " len " << len << " at " << pos;
                        }
                    }
                }
            }
        }
    }
}

TEST(Delivery, TimestampIsBlockStartPlusPosition)
{
    delivery_fixture f;
    // Above 2^32, so a timestamp cut to 32 bits anywhere on the way would show.
    f.t.p.decode_block_start = 5000000000ull;
    f.emit(1234, 0x111111, 112, 100);
    f.deliver_until(5000000000ull + 4000);
    ASSERT_EQ(f.t.out.size(), 1u);
    EXPECT_EQ(f.t.out[0].timestamp, 5000000000ull + 1234);
    EXPECT_EQ(f.t.out[0].msg.size(), 14u);
    EXPECT_EQ(f.t.p.decode_block_start, 5000000000ull + 4000);
}

TEST(Delivery, DuplicateWithHigherLevelTakesFirstPlace)
{
    delivery_fixture f;
    f.emit(100, 0xAAAAAA, 112, 100, 1);
    f.emit(101, 0xBBBBBB, 112, 100, 2);
    // Merges with the first message although another aircraft's lies between them in the queue.
    // The winner takes over the earlier slot, so 103 is delivered before 101: output follows queue
    // places, not timestamps.
    f.emit(103, 0xAAAAAA, 112, 200, 3);
    f.deliver_until(10000);
    ASSERT_EQ(f.t.out.size(), 2u);
    EXPECT_EQ(f.t.out[0].address, 0xAAAAAAu);
    EXPECT_EQ(f.t.out[0].timestamp, 103u);
    EXPECT_EQ(f.t.out[0].msg[4], 3);
    EXPECT_EQ(f.t.out[1].address, 0xBBBBBBu);
}

TEST(Delivery, DuplicateRanking)
{
    // Weight decides first and level only breaks ties: in the first case weight 112 wins at pulse
    // 100 against weight 56 at pulse 900. On a full tie the earlier message is kept.
    struct {
        const char *name;
        uint32_t w1, pulse1, w2, pulse2;
        uint8_t winner;
    } cases[] = {
        {"undamaged beats earlier repaired", 56, 900, 112, 100, 2},
        {"undamaged beats later repaired", 112, 100, 56, 900, 1},
        {"equal weight, higher level", 112, 100, 112, 101, 2},
        {"equal weight and level: first stays", 112, 100, 112, 100, 1},
        {"whitelist-only loses to confirmed", 0, 900, 28, 100, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivery_fixture f;
        f.emit(50, 0x123456, c.w1, c.pulse1, 1);
        f.emit(52, 0x123456, c.w2, c.pulse2, 2);
        f.deliver_until(1000);
        ASSERT_EQ(f.t.out.size(), 1u);
        EXPECT_EQ(f.t.out[0].msg[4], c.winner);
        EXPECT_EQ(f.t.out[0].timestamp, c.winner == 1 ? 50u : 52u);
    }
}

TEST(Delivery, MergeWindowIsTwoChips)
{
    for (uint32_t r : {6u, 12u}) {
        // The limit is inclusive and scales with the rate: at r = 12 a gap of 24 samples merges
        // and 25 does not; at r = 6 the same holds for 12 and 13.
        for (uint32_t gap : {2 * r, 2 * r + 1}) {
            delivery_fixture f(r);
            f.emit(300, 0x0ABCDE, 112, 100);
            f.emit(300 + gap, 0x0ABCDE, 112, 100);
            f.deliver_until(5000);
            EXPECT_EQ(f.t.out.size(), gap == 2 * r ? 1u : 2u) << "r " << r << " gap " << gap;
        }
    }
}

TEST(Delivery, DueWhenWindowReachesBlockEnd)
{
    delivery_fixture f(12);
    f.t.p.decode_block_start = 1000;
    f.emit(976, 0x000001, 112, 100); // 1976 + 24 = 2000 = H: due
    f.emit(977, 0x000002, 112, 100); // 2001 > H: waits
    f.deliver_until(2000);
    ASSERT_EQ(f.t.out.size(), 1u);
    EXPECT_EQ(f.t.out[0].address, 1u);
    EXPECT_EQ(f.t.p.queue_count, 1);
    // A block of a single sample is enough to make the held message due. Its timestamp stays 1977,
    // fixed by the block it was queued in rather than the one that delivers it.
    f.deliver_until(2001);
    ASSERT_EQ(f.t.out.size(), 2u);
    EXPECT_EQ(f.t.out[1].address, 2u);
    EXPECT_EQ(f.t.out[1].timestamp, 1977u);
    EXPECT_EQ(f.t.p.queue_count, 0);
}

TEST(Delivery, QueueGrowsAndKeepsOrder)
{
    // Growth happens when a message finds the queue full, to twice the capacity plus four: 4, 12,
    // 28, 60. Hence the jumps at the 5th, 13th and 29th message.
    delivery_fixture f;
    std::vector<int32_t> capacities;
    for (uint32_t i = 0; i < 29; i++) {
        f.emit(100 * i, 0x100000 + i, 112, 100);
        capacities.push_back(f.t.p.queue_capacity);
    }
    EXPECT_EQ(capacities[0], 4);
    EXPECT_EQ(capacities[3], 4);
    EXPECT_EQ(capacities[4], 12);
    EXPECT_EQ(capacities[12], 28);
    EXPECT_EQ(capacities[28], 60);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.t.p.message_queue) % 32, 0u);
    // Half delivered: the rest moves to the front in order.
    f.deliver_until(1500 - 24);
    EXPECT_EQ(f.t.out.size(), 15u);
    EXPECT_EQ(f.t.p.queue_count, 14);
    EXPECT_EQ(f.t.p.message_queue[0].address, 0x100000u + 15);
    f.deliver_until(100000);
    ASSERT_EQ(f.t.out.size(), 29u);
    for (uint32_t i = 0; i < 29; i++)
        EXPECT_EQ(f.t.out[i].address, 0x100000 + i);
}

// Stands in for the queue's allocator to simulate exhausted memory.
void *failing_allocate(size_t)
{
    return nullptr;
}

TEST(Delivery, AllocationFailureDropsOneMessage)
{
    delivery_fixture f;
    // Fills the initial capacity of 4, so the next message has to grow the queue. These lie within
    // the 24-sample merge window of one another but stay separate, as their addresses differ.
    for (uint32_t i = 0; i < 4; i++)
        f.emit(10 * i, 0x200000 + i, 112, 100);
    auto saved = queue_allocate;
    queue_allocate = failing_allocate;
    testing::internal::CaptureStderr();
    f.emit(100, 0x300000, 112, 100);
    std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, so a failing ASSERT cannot leave the broken allocator in place
    // for later tests.
    queue_allocate = saved;
    EXPECT_EQ(err, "malloc fail, request size " + std::to_string(12 * sizeof(decoded_message)) +
                       "\n");
    // The failed growth leaves the old queue and its four messages intact; only the message that
    // needed the room is lost.
    EXPECT_EQ(f.t.p.queue_count, 4);
    EXPECT_EQ(f.t.p.queue_capacity, 4);
    f.emit(110, 0x300001, 112, 100); // tries again
    EXPECT_EQ(f.t.p.queue_capacity, 12);
    f.deliver_until(1000);
    ASSERT_EQ(f.t.out.size(), 5u);
    EXPECT_EQ(f.t.out[4].address, 0x300001u);
}

} // namespace
