// The parser object: pipeline rhythm, sample clock, block geometry, format
// masks, creation and deletion.
#include "adsb_parser.h"
#include "demod_internal.h"
#include "threadpool.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Feeds synthetic sample blocks to the parser and checks both the messages it delivers and its
// internal fields. A block passes through three stages in three successive adsb_parser_process
// calls (rectify, scan, decode), so a test must feed two further blocks before it can expect a
// block's messages. Delivered messages return through a callback whose user pointer leads to a
// collector on the test's stack, which has to outlive the processing calls. The failure tests at
// the end replace global function pointers for allocation and thread start, and restore them for
// the tests that follow.
struct got {
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<uint64_t> timestamps;
};

// Copies the bytes out during the callback, so a test can compare them after the parser is
// deleted. The two vectors grow together: index i is the same message in both.
void collect(const uint8_t *msg, int len, uint32_t, float, float, uint64_t ts, void *user)
{
    got *g = static_cast<got *>(user);
    g->msgs.emplace_back(msg, msg + len);
    g->timestamps.push_back(ts);
}

// Fixes the preamble filter at 4 and leaves worker count, error correction and ignore mask to the
// caller. The default mask has bits 24 to 31 set, one bit per downlink format.
adsb_parser *make_parser(uint32_t r, got *g, uint8_t threads = 4, uint8_t fec = 1,
                         uint32_t ignore = 0xFF000000u)
{
    // Whitelist threshold 1: the first clean DF 17 of an aircraft is delivered.
    return adsb_parser_create(static_cast<uint8_t>(r), 60, 0, fec, 4, 0, 1, 0, threads, ignore,
                              collect, g);
}

// r is samples per chip, and a chip lasts half a microsecond: r = 6 gives 12 MHz, r = 12 gives 24
// MHz.
uint32_t rate_of(uint32_t r)
{
    return r * 2000000u;
}

// n samples at rate with DF 17 replies of one aircraft every 2000 samples.
std::vector<uint16_t> df17_block(uint32_t r, uint32_t n, uint64_t seed, uint8_t first[14])
{
    // The seed fixes both the noise and the message contents, so a failure can be repeated with
    // the same samples.
    synth_config cfg = synth_default_config(rate_of(r));
    cfg.noise_rms = 15.0;
    cfg.seed = seed;
    std::vector<synth_reply> reps;
    // A long reply lasts 120 us, which is 240 * r samples. The bound keeps a whole reply and 100
    // samples more inside the block, and the step leaves 700 samples between replies: starts are
    // 2140 apart at r = 6 and 3580 apart at r = 12.
    for (uint32_t at = 500; at + 240 * r + 100 < n; at += 240 * r + 700) {
        synth_reply rep{};
        rep.len = synth_random_message(rep.msg, 17, 0x3C6756, seed * 1000 + at);
        // The quarter sample puts the pulse edges off the sample grid.
        rep.start = at + 0.25;
        rep.amplitude = 700.0;
        reps.push_back(rep);
    }
    // Needs at least one reply, so n must exceed 600 + 240 * r when first is given: 3480 samples
    // at r = 12.
    if (first)
        memcpy(first, reps[0].msg, 14);
    std::vector<uint16_t> s(n);
    synth_render(&cfg, reps.data(), reps.size(), 0, s.data(), n);
    return s;
}

} // namespace

TEST(Pipeline, FirstTwoCallsDeliverNothing)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        got g;
        adsb_parser *p = make_parser(r, &g);
        uint8_t first[14];
        std::vector<uint16_t> s = df17_block(r, 40000, 1, first);
        adsb_parser_process(p, s.data(), 40000);
        EXPECT_TRUE(g.msgs.empty());
        adsb_parser_process(p, s.data(), 40000);
        EXPECT_TRUE(g.msgs.empty());
        // The third call decodes the first block, so the first delivery must be the first reply
        // rendered into it.
        adsb_parser_process(p, s.data(), 40000);
        ASSERT_FALSE(g.msgs.empty()) << "r" << r;
        EXPECT_EQ(g.msgs[0], std::vector<uint8_t>(first, first + 14));
        adsb_parser_delete(p);
    }
}

TEST(Pipeline, SampleClockMovesDownThePipeline)
{
    got g;
    adsb_parser *p = make_parser(12, &g, 2);
    // 2048 is the middle of the 12-bit range, hence silence: only the block clocks matter here.
    std::vector<uint16_t> s(3000, 2048);
    adsb_parser_process(p, s.data(), 3000);
    // The rectify clock already points at the next block when the call returns, while the scan
    // clock holds the start of the block just rectified, 0.
    EXPECT_EQ(p->rectify_block_start, 3000u);
    EXPECT_EQ(p->scan_block_start, 0u);
    adsb_parser_process(p, s.data(), 3000);
    // Added between calls, the gap shifts the third block to 6000 + 500 = 6500 and leaves the two
    // blocks already in the pipeline at their old starts.
    p->rectify_block_start += 500; // samples the receiver dropped
    adsb_parser_process(p, s.data(), 3000);
    // 6500 plus the 3000 samples of this call. The scan start takes the 6500 and the decode start
    // the 3000 that scan held before, so each block keeps its own start on its way down.
    EXPECT_EQ(p->rectify_block_start, 9500u);
    EXPECT_EQ(p->scan_block_start, 6500u);
    EXPECT_EQ(p->decode_block_start, 3000u);
    adsb_parser_process(p, s.data(), 3000);
    EXPECT_EQ(p->scan_block_start, 9500u);
    EXPECT_EQ(p->decode_block_start, 6500u);
    adsb_parser_delete(p);
}

TEST(Pipeline, TimestampsFollowTheSampleClock)
{
    // The same block fed repeatedly: each delivery is one block later.
    got g;
    // At r = 10 a block of 20000 samples holds six replies, at 500, 3600 and so on up to 16000.
    // Six calls decode four blocks, so up to 24 timestamps arrive.
    const uint32_t n = 20000;
    adsb_parser *p = make_parser(10, &g, 4);
    std::vector<uint16_t> s = df17_block(10, n, 4, nullptr);
    for (int i = 0; i < 6; i++)
        adsb_parser_process(p, s.data(), n);
    ASSERT_GE(g.timestamps.size(), 4u);
    // Taking the timestamp modulo the block length removes the block's start. With 24 timestamps
    // the limit below is 8 distinct offsets, and six are expected; a clock that drifted against
    // the blocks would give more.
    std::set<uint64_t> mod;
    for (uint64_t t : g.timestamps)
        mod.insert(t % n);
    // Every block gives the same offsets within it.
    EXPECT_LE(mod.size(), g.timestamps.size() / 3);
    adsb_parser_delete(p);
}

TEST(Pipeline, BlockSizeChangeReportsOnceAndRestarts)
{
    got g;
    adsb_parser *p = make_parser(12, &g);
    std::vector<uint16_t> a = df17_block(12, 30000, 2, nullptr);
    std::vector<uint16_t> b(20000, 2048);
    // Capture has to begin before the first call, since the exact comparison below also proves
    // that the equal-sized blocks print nothing.
    testing::internal::CaptureStderr();
    adsb_parser_process(p, a.data(), 30000);
    adsb_parser_process(p, a.data(), 30000);
    // This call would have decoded the first 30000-sample block. The new size arrives first, and
    // the two calls after it have the same size, so they must not report again.
    adsb_parser_process(p, b.data(), 20000);
    adsb_parser_process(p, b.data(), 20000);
    adsb_parser_process(p, b.data(), 20000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sample count changed unexpectedly, lost some samples!\n");
    // The replies of the 30000-sample blocks were dropped with their candidates.
    EXPECT_TRUE(g.msgs.empty());
    EXPECT_EQ(p->block_samples, 20000u);
    // The slices are laid out anew: a tenth of 20000 is 2000, and the last slice starts at 9 *
    // 2000.
    EXPECT_EQ(p->fetch_tasks[9].slice_start, 18000u);
    EXPECT_EQ(p->fetch_tasks[9].slice_len, 2000u);
    adsb_parser_delete(p);
}

TEST(Pipeline, SliceGeometry)
{
    // Ten slices of n / 10 samples, the last one also taking the remainder: 1009 gives nine of 100
    // and one of 109. With fewer than ten samples the first nine are empty and the last holds the
    // whole block.
    struct {
        uint32_t n, q, last;
    } cases[] = {{262144, 26214, 26218}, {7, 0, 7}, {10, 1, 1}, {1009, 100, 109}};
    for (auto &c : cases) {
        got g;
        adsb_parser *p = make_parser(6, &g, 1);
        std::vector<uint16_t> s(c.n, 2048);
        adsb_parser_process(p, s.data(), c.n);
        // Both task sets must describe the same geometry, as the fetch and decode stages work on
        // the same slices.
        for (fetch_task *set : {p->fetch_tasks, p->decode_tasks}) {
            for (uint32_t k = 0; k < 10; k++) {
                EXPECT_EQ(set[k].parser, p);
                EXPECT_EQ(set[k].slice_index, k);
                EXPECT_EQ(set[k].slice_start, k * c.q) << c.n;
                EXPECT_EQ(set[k].slice_len, k == 9 ? c.last : c.q) << c.n;
            }
        }
        adsb_parser_process(p, s.data(), c.n); // small blocks run through the pipeline
        adsb_parser_delete(p);
    }
}

TEST(Pipeline, CreationArguments)
{
    // Requested thread counts are limited to 1 to 4: 0 still gets one worker, and 9 gets four.
    struct {
        uint8_t threads;
        uint32_t workers;
    } counts[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {9, 4}};
    for (auto &c : counts) {
        adsb_parser *p = adsb_parser_create(12, 60, 0, 1, 4, 0, 5, 0, c.threads, 0, nullptr, nullptr);
        EXPECT_EQ(p->pool->thread_count, c.workers);
        EXPECT_EQ(p->whitelist_threshold, 140u);
        adsb_parser_delete(p); // never saw a block
    }
    // Bit n of a mask stands for DF n. DF 1, 16 and 25 each differ from 17 in a single bit, and
    // with correction on they stay accepted even where the ignore mask names them.
    struct {
        uint32_t ignore;
        uint8_t fec;
        uint32_t accept;
    } masks[] = {
        // 0, 1, 4, 5, 11, 16..21, 25
        {0xFF000000u, 1, 0x023F0833u},
        // 0, 4, 5, 11, 16..21
        {0xFF000000u, 0, 0x003F0831u},
        // DF 16 ignored: kept with correction on, gone without
        {0xFF010000u, 1, 0x023F0833u},
        {0xFF010000u, 0, 0x003E0831u},
    };
    for (auto &m : masks) {
        adsb_parser *p = adsb_parser_create(6, 60, 0, m.fec, 4, 0, 5, 0, 1, m.ignore, nullptr, nullptr);
        EXPECT_EQ(p->df_accept_mask, m.accept) << std::hex << m.ignore << " fec " << int(m.fec);
        // The ignore mask keeps the caller's bits and gains a fixed set, whatever the correction
        // setting. It may therefore overlap the accept mask, as DF 25 does in the first row.
        EXPECT_EQ(p->df_ignore_mask, m.ignore | 0x00C0F7CEu);
        adsb_parser_delete(p);
    }
}

TEST(Pipeline, OddSamplesPerChipIsAProgrammingError)
{
    // The death test runs the creation in a child process and matches the text against its stderr,
    // so the test program itself survives the abort.
    EXPECT_DEATH(adsb_parser_create(7, 60, 0, 1, 4, 0, 5, 0, 1, 0, nullptr, nullptr),
                 "samples_per_chip 7");
}

TEST(Pipeline, CorruptSamplesAreHarmless)
{
    // Words above 4095 cannot come from the receiver but can from a file;
    // under the sanitizers this shows the arithmetic stays defined.
    std::mt19937 rng(7);
    for (uint32_t r : {6u, 10u, 12u}) {
        got g;
        // Correction level 2, filter 60 and an empty ignore mask let more candidates through to
        // the later stages than the settings of make_parser.
        adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, 2, 60, 0, 1, 0, 4, 0,
                                            collect, &g);
        std::vector<uint16_t> s(50000);
        // Four calls take blocks 0 and 1 through decoding, so the block of all 0xFFFF reaches the
        // last stage. Nothing is compared: finishing without a crash or sanitizer report is the
        // result.
        for (int block = 0; block < 4; block++) {
            for (auto &v : s)
                v = block == 1 ? 0xFFFF : static_cast<uint16_t>(rng());
            adsb_parser_process(p, s.data(), 50000);
        }
        adsb_parser_delete(p);
    }
}

TEST(Pipeline, SynthesisedSceneDecodesAtEveryRate)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        synth_scene_config sc = synth_default_scene(rate_of(r));
        sc.seed = r;
        sc.aircraft = 12;
        sc.duration = 0.15;
        sc.snr_min_db = 20;
        sc.snr_max_db = 35;
        sc.replies_per_second = 200;
        synth_reply *reps = nullptr;
        size_t count = synth_random_scene(&sc, &reps);
        ASSERT_GT(count, 100u);
        synth_config cfg = synth_default_config(sc.samplerate);
        cfg.noise_rms = sc.noise_rms;
        const uint32_t n = 65536;
        uint64_t total = static_cast<uint64_t>(sc.duration * sc.samplerate);
        // The division drops the partial last block, so one of the three added blocks covers it.
        // At r = 6, 1800000 samples make 27 full blocks, 30 are fed and 28 are decoded.
        uint32_t blocks = static_cast<uint32_t>(total / n) + 3; // two more to drain
        std::vector<uint16_t> s(n);
        got g;
        adsb_parser *p = make_parser(r, &g, 4, 1);
        for (uint32_t b = 0; b < blocks; b++) {
            // Rendering by absolute position lets a reply that crosses a block boundary continue
            // in the next block.
            synth_render(&cfg, reps, count, uint64_t{b} * n, s.data(), n);
            adsb_parser_process(p, s.data(), n);
        }
        adsb_parser_delete(p);
        std::set<std::string> delivered;
        for (auto &m : g.msgs)
            delivered.insert(std::string(m.begin(), m.end()));
        // Replies with plain parity that do not overlap another one.
        size_t want = 0, seen = 0;
        for (size_t i = 0; i < count; i++) {
            // The downlink format is the top five bits of the first byte.
            uint32_t df = reps[i].msg[0] >> 3;
            if (df != 17 && df != 18)
                continue;
            // Uses the long reply's length for short ones too, so the overlap test errs towards
            // leaving a reply out. Looking at the two neighbours is enough only while the scene is
            // ordered by start.
            double span = 240.0 * r;
            bool alone = (i == 0 || reps[i - 1].start + span < reps[i].start) &&
                         (i + 1 == count || reps[i].start + span < reps[i + 1].start);
            // Replies ending after the last decoded block cannot have been delivered, so they do
            // not count.
            if (!alone || reps[i].start + span >= double(blocks - 2) * n)
                continue;
            want++;
            seen += delivered.count(std::string(reps[i].msg, reps[i].msg + 14));
        }
        ASSERT_GT(want, 50u);
        // In integers, at least 95 % of the wanted replies: of 200, 190 must be seen.
        EXPECT_GE(seen * 100, want * 95) << "r" << r << ": " << seen << " of " << want;
        free(reps);
    }
}

namespace {

void collect_levels(const uint8_t *, int, uint32_t, float level, float noise, uint64_t ts,
                    void *user)
{
    auto *out = static_cast<std::vector<std::array<double, 3>> *>(user);
    out->push_back({static_cast<double>(ts), level, noise});
}

} // namespace

TEST(Pipeline, LevelsFollowTheShiftsOfTheirOwnEnvelope)
{
    // The filter straddles a shift step, changing every few blocks as the
    // CPU target or a fractional filter does. Levels must come out as with
    // a fixed filter, also for replies that begin in the previous block.
    struct {
        // lo and hi are neighbouring filter values with different envelope shifts: at r = 6,
        // filter 7 shifts by 3 and filter 8 by 4.
        uint32_t r;
        uint8_t lo, hi;
    } rows[] = {{6, 7, 8}, {10, 15, 16}, {12, 15, 16}};
    for (auto &row : rows) {
        const uint32_t r = row.r, n = 20000, blocks = 9;
        synth_config cfg = synth_default_config(rate_of(r));
        cfg.noise_rms = 15.0;
        std::vector<synth_reply> reps;
        // Blocks 0 to 6 are decoded: one reply inside each, one across
        // the ends of blocks 0 to 5.
        for (uint32_t b = 0; b + 2 < blocks; b++) {
            // The second start lies 100 * r before the block's end, so the remaining 140 * r
            // samples of the reply fall into the next block, whose envelope may have another
            // shift.
            for (uint32_t at : {b * n + 3000, (b + 1) * n - 100 * r}) {
                // Drops starts past 120000, which leaves 12 replies.
                if (at > (blocks - 3) * n)
                    continue;
                synth_reply rep{};
                rep.len = synth_random_message(rep.msg, 17, 0x3C6756, at);
                rep.start = at + 0.25;
                rep.amplitude = 500.0 + 40.0 * b;
                reps.push_back(rep);
            }
        }
        std::vector<std::array<double, 3>> got_fixed, got_changing;
        for (bool changing : {false, true}) {
            auto *out = changing ? &got_changing : &got_fixed;
            adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, 1, row.lo, 0, 1,
                                                0, 2, 0xFF000000u, collect_levels, out);
            std::vector<uint16_t> s(n);
            for (uint32_t b = 0; b < blocks; b++) {
                // Blocks 2, 5 and 8 get the coarser shift. When the call for block 2 changes the
                // filter, block 0 is about to be decoded from an envelope made with the old shift,
                // so the shift must travel with its block.
                if (changing)
                    adsb_parser_set_preamble_filter(p, b % 3 == 2 ? row.hi : row.lo, 0);
                synth_render(&cfg, reps.data(), reps.size(), uint64_t{b} * n, s.data(), n);
                adsb_parser_process(p, s.data(), n);
            }
            adsb_parser_delete(p);
        }
        // Each run has to deliver one message per reply; only then does index i mean the same
        // reply in both, which the equal timestamps below confirm.
        ASSERT_EQ(got_fixed.size(), reps.size()) << "r" << r;
        ASSERT_EQ(got_changing.size(), got_fixed.size()) << "r" << r;
        for (size_t i = 0; i < got_fixed.size(); i++) {
            EXPECT_EQ(got_changing[i][0], got_fixed[i][0]);
            // One bit less of envelope at the coarser shift: within 2 %.
            EXPECT_NEAR(got_changing[i][1], got_fixed[i][1], 0.02 * got_fixed[i][1])
                << "r" << r << " message " << i;
            EXPECT_NEAR(got_changing[i][2], got_fixed[i][2], 0.02 * got_fixed[i][2] + 1.0)
                << "r" << r << " message " << i;
        }
    }
}

namespace {

void *no_memory(size_t, size_t)
{
    return nullptr;
}

// Fails the n-th allocation of the parser (counting from 1).
int fail_at = 0;
// The countdown hits zero once, at the chosen call. Starting from 0 it goes negative and every
// request is passed on to aligned_alloc.
void *fail_nth(size_t alignment, size_t size)
{
    return --fail_at == 0 ? nullptr : aligned_alloc(alignment, size);
}

// Like pthread_create, reports the error as its return value, not through errno.
int no_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return 11; // EAGAIN
}

} // namespace

TEST(Pipeline, FailedAllocationOrThreadStartEndsTheProcess)
{
    // The pointer is set in the parent, and the child process of the death test starts with it in
    // place.
    demod_aligned_alloc = no_memory;
    EXPECT_EXIT(adsb_parser_create(12, 60, 0, 1, 4, 0, 5, 0, 4, 0, nullptr, nullptr),
                testing::ExitedWithCode(1), "adsb_parser: out of memory");
    // Failing later, at the block buffers of the first block.
    demod_aligned_alloc = fail_nth;
    // The eight allocations of creation succeed, so the twelfth falls among the block buffers made
    // by the first process call. fail_at changes only in the child.
    EXPECT_EXIT(
        {
            fail_at = 12; // parser, pool, threads, 2 task sets, 3 whitelist tables, then blocks
            adsb_parser *p = adsb_parser_create(12, 60, 0, 1, 4, 0, 5, 0, 1, 0, nullptr, nullptr);
            std::vector<uint16_t> s(1000, 2048);
            adsb_parser_process(p, s.data(), 1000);
        },
        testing::ExitedWithCode(1), "adsb_parser: out of memory");
    // Restored first, so that the next creation gets past its allocations and fails at the thread
    // start.
    demod_aligned_alloc = aligned_alloc;
    demod_thread_start = no_thread;
    EXPECT_EXIT(adsb_parser_create(12, 60, 0, 1, 4, 0, 5, 0, 4, 0, nullptr, nullptr),
                testing::ExitedWithCode(1), "adsb_parser: worker thread start failed");
    demod_thread_start = pthread_create;
}
