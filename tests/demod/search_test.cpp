// Preamble search and message assembly on constructed envelopes: kernel
// variants against the scalar rule, and the tests of the search one by one.
#include "demod_fixture.h"

#include "delivery.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Writes an ideal reply at position p: pulses, quiet values and the message
// bits as (hi, lo) or (lo, hi) half-bit pairs.
void paint(std::vector<uint32_t> &env, uint32_t p, uint32_t r, const uint8_t *msg,
           uint32_t bits, uint32_t pulse, uint32_t quiet, uint32_t hi, uint32_t lo)
{
    // One sample is written for each column, r apart, so the reply is meant to be read at p
    // itself. Columns 1, 3, 4, 8, 10 and 11 are left alone and keep whatever the envelope already
    // held there.
    for (uint32_t c : {0u, 2u, 7u, 9u})
        env[p + c * r] = pulse;
    for (uint32_t c : {5u, 6u, 12u, 13u, 14u, 15u})
        env[p + c * r] = quiet;
    for (uint32_t k = 0; k < bits; k++) {
        // Bits go out most significant first: k = 0 is the top bit of msg[0], k = 8 the top bit of
        // msg[1].
        bool one = (msg[k / 8] >> (7 - k % 8)) & 1;
        // A bit lasts 2 * r samples and its halves lie r apart. The data starts 16 * r after p, so
        // the last write for 112 bits lands at p + 239 * r, and env must reach that far.
        env[p + 16 * r + 2 * r * k] = one ? hi : lo;
        env[p + 16 * r + 2 * r * k + r] = one ? lo : hi;
    }
}

// Looks a candidate up by position, not by index, since positions other than the painted one may
// pass the search too. The pointer leads into b.cands, so read it before the next run_search;
// nullptr means that nothing was found at pos.
const candidate *at(const bench_parser &b, uint32_t pos)
{
    for (uint32_t i = 0; i < b.task.candidate_count; i++)
        if (b.cands[i].position == pos)
            return &b.cands[i];
    return nullptr;
}

void run_search(bench_parser &b)
{
    // With the count back at zero, at() walks just the candidates of this run.
    b.task.candidate_count = 0;
    fetch_task_with(&b.task, demod_active_kernels());
}

uint8_t df17_msg[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                        0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};

} // namespace

// Two parsers get the same envelope; one is searched by the scalar reference, the other with
// kernel k, and the candidate lists must agree in number, order and content.
TEST(Search, EveryVariantGivesTheScalarCandidates)
{
    std::mt19937 rng(42);
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            const uint32_t n = 3000;
            for (int kind = 0; kind < 5; kind++) {
                // The values sit on both sides of the places where the rule changes: 0 passes
                // nothing, a constant envelope passes from 7 on but not at 6, and from 60 on DF 17
                // passes without the preamble test.
                for (uint8_t pf : {0, 1, 4, 6, 7, 10, 59, 60, 63}) {
                    for (uint8_t npf : {0, 3}) {
                        bench_parser ref(r, n, pf, npf), vec(r, n, pf, npf);
                        for (size_t i = 0; i < ref.env[0].size(); i++) {
                            uint32_t v;
                            switch (kind) {
                            case 0: v = rng() % 1000; break;             // noise-like
                            case 1: v = rng() % 4 == 0 ? rng() : 7; break; // sparse large
                            // Sums of values this close to 2^32 overflow 32 bits, so a kernel must
                            // wrap just as the scalar code does to give the same candidates.
                            case 2: v = 0xFFFFFFFFu - (rng() & 3); break; // extreme, wraps
                            // Equal samples make ties everywhere, which tells a strict comparison
                            // from one that lets equality through.
                            case 3: v = 123; break;                     // constant
                            // r is even at all three rates, so samples a multiple of r apart share
                            // their parity: one position sees nothing but 1 and its neighbour
                            // nothing but 0xFFFFFFFF.
                            default: v = (i & 1) ? 0xFFFFFFFFu : 1; break; // alternating
                            }
                            ref.env[0][i] = vec.env[0][i] = v;
                        }
                        // A slice that starts off the vector grid and ends at n; one
                        // whose last screen run ends in the first word of a pair,
                        // with passes in the words after its end; and that one
                        // searched in the buffer's screen words.
                        for (uint32_t way = 0; way < 3; way++) {
                            const bool screened = way == 2;
                            ref.task.slice_start = vec.task.slice_start = 13;
                            // The first slice ends at 13 + 2987 = 3000 = n. The other two end at
                            // 2913, so 87 positions that could pass lie behind the end and must
                            // not be reported.
                            ref.task.slice_len = vec.task.slice_len = way == 0 ? n - 13 : 2900;
                            ref.task.candidate_count = vec.task.candidate_count = 0;
                            // Drops any stamp from an earlier way, so that only the third way is
                            // set up with ready-made screen words.
                            vec.p.scan_screen = screen_stamp{};
                            if (screened) {
                                const uint32_t f = vec.p.preamble_filter;
                                // The words come from the scalar screen, not from k, so a mismatch
                                // on this way points at how the search uses the words. The filter,
                                // the DF 17 switch at 60 and the accept mask have to be the ones
                                // the search itself runs with.
                                screen_reference(vec.p.envelope_scan, n, r, f, f >= 60,
                                                 vec.p.df_accept_mask, vec.screen.data());
                                vec.p.screen_scan = vec.screen.data();
                                // The stamp names the kernel, filter and mask that the words stand
                                // for; it must be changed together with the arguments of
                                // screen_reference above.
                                vec.p.scan_screen = screen_stamp{k, f, vec.p.df_accept_mask, 0};
                            }
                            fetch_task_reference(&ref.task);
                            fetch_task_with(&vec.task, k);
                            auto a = ref.found(), b = vec.found();
                            // This has to be an ASSERT: the loop below indexes b by the size of a.
                            ASSERT_EQ(a.size(), b.size()) << k->name << " r" << r << " kind " << kind
                                                          << " pf " << int(pf) << " screened " << screened;
                            // A candidate points into its own parser's envelope, so the raw
                            // pointers of the two sides differ. Both base addresses are passed
                            // along to make them comparable.
                            for (size_t i = 0; i < a.size(); i++)
                                ASSERT_TRUE(same_candidate(a[i], ref.p.envelope_scan, b[i],
                                                           vec.p.envelope_scan))
                                    << k->name << " r" << r << " kind " << kind << " pf " << int(pf)
                                    << " screened " << screened << " #" << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(Search, EveryVariantGivesTheScalarBitDecisions)
{
    std::mt19937 rng(7);
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            const uint32_t stride = decision_stride(r);
            // Decisions are packed 32 rows to a group, so the counts fall just below, on and just
            // above a full group, and into a partly filled later one.
            for (uint32_t rows : {1u, 2u, 31u, 32u, 33u, 62u, 100u}) {
                // Exactly what the kernel may read: a sanitizer sees any
                // read past it.
                std::vector<uint32_t> e(2 * r * (rows - 1) + stride + r);
                // A huge value against one below 64 comes out reversed if compared as signed. For
                // r = 10, samples r apart have the same i % 5, so huge meets huge and ties or
                // differences of 1 occur; for 6 and 12 huge meets small.
                for (size_t i = 0; i < e.size(); i++)
                    e[i] = i % 5 == 0 ? 0xFFFFFFFFu - (rng() & 1) : rng() % 64;
                // Rounds up to whole groups: 32 rows take one stride of words, 33 rows take two.
                const uint32_t words = (rows + 31) / 32 * stride;
                // The fill pattern makes a word that the kernel never wrote show up as a
                // difference.
                std::vector<uint32_t> ref(words), vec(words, 0xA5A5A5A5u);
                decide_bits_reference(e.data(), rows, r, ref.data());
                k->decide_bits[demod_rate_index(r)](e.data(), rows, vec.data());
                for (uint32_t w = 0; w < words; w++) {
                    // Only the first 2 * r words of a stride hold decisions, one for each sample
                    // offset within a bit; what a kernel leaves in the padding after them is not
                    // compared.
                    if (w % stride >= 2 * r)
                        continue;
                    ASSERT_EQ(ref[w], vec[w])
                        << k->name << " r" << r << " rows " << rows << " word " << w;
                }
            }
        }
    }
}

TEST(Search, EveryVariantGivesTheScalarScreen)
{
    // Sums and products that wrap, values about the sign bit, every format
    // with the accept masks (bit 31 included), and counts off the word and
    // vector widths.
    std::mt19937 rng(11);
    // The last two filters need the full 32 bits and make the product wrap: 0x80000001 * 2 gives
    // 2.
    const uint32_t pfs[] = {0, 1, 4, 6, 7, 59, 60, 63, 0x80000001u, 0xFFFFFFFFu};
    // Bit n of a mask accepts DF n. The third mask takes DF 0, 17 and 31, and the last one is its
    // exact complement.
    const uint32_t accepts[] = {(~0xFF000000u & DF_ACCEPT_BASE) | DF17_NEIGHBOURS, 0xFFFFFFFFu,
                                0x80020001u, 0, 0x7FFDFFFEu};
    // Partial last words after one, two and three whole ones as well.
    const uint32_t counts[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 96, 100, 999, 1023, SCREEN_RUN};
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            for (int kind = 0; kind < 7; kind++) {
                // Exactly what the positions read, for a sanitizer to see more.
                std::vector<uint32_t> e(SCREEN_RUN + 25 * r);
                for (size_t i = 0; i < e.size(); i++) {
                    switch (kind) {
                    case 0: e[i] = rng() % 1000; break;                       // noise-like
                    case 1: e[i] = rng(); break;                              // any value
                    case 2: e[i] = 0xFFFFFFFFu - (rng() & 3); break;          // sums wrap
                    // Six quiet values stay below 6 * 3 * 2^26, about 1.2e9, so the quiet sum
                    // cannot wrap here. The product can at filters of 59 and up, which tests its
                    // overflow apart from that of the sum.
                    case 3: e[i] = (1u << 26) + rng() % (1u << 27); break;    // pf * m wraps
                    case 4: e[i] = rng() % 4 == 0 ? rng() : 7; break;         // sparse large
                    case 5: e[i] = 0x7FFFFFFFu + (i & 1) + (rng() & 1); break;  // the sign bit
                    // 6 * m wraps to 2 or 8, q to 2 .. 8: ties at pf 6.
                    default: e[i] = 0x2AAAAAABu + (rng() & 1); break;
                    }
                }
                // Guards the test itself: without all 32 formats in the random data, a wrong
                // accept bit for a missing one would go unnoticed.
                if (kind == 1) {
                    // Every format occurs at some position.
                    uint32_t seen = 0;
                    for (uint32_t i = 0; i < SCREEN_RUN; i++) {
                        uint32_t df = 0;
                        // The fifth bit's second half lies at 16r + 8r + r = 25r after the
                        // position, hence the 25 * r samples that the buffer has beyond
                        // SCREEN_RUN.
                        const uint32_t *h = e.data() + i + 16 * r;
                        // The comparison is strict, so equal halves read as 0.
                        for (uint32_t b = 0; b < 5; b++)
                            df = (df << 1) | (h[2 * r * b + r] < h[2 * r * b]);
                        seen |= 1u << df;
                    }
                    ASSERT_EQ(seen, 0xFFFFFFFFu);
                }
                for (uint32_t pf : pfs) {
                    for (uint32_t df17 : {0u, 1u}) {
                        for (uint32_t accept : accepts) {
                            // Without the DF 17 path the mask plays no part, so one mask is enough
                            // and the repeats are skipped.
                            if (!df17 && accept != accepts[0])
                                continue; // not read
                            for (uint32_t count : counts) {
                                // The positions are pushed against the end of the run, so whatever
                                // the count, the last one reads up to the final element of e and
                                // anything further is out of bounds. It also varies the start
                                // alignment.
                                const uint32_t *at = e.data() + (SCREEN_RUN - count);
                                const uint32_t words = (count + 31) / 32;
                                // The extra word is a guard: whole vectors are compared, so a
                                // write past the last word fails. Unused bits of a partial last
                                // word must match the reference too.
                                std::vector<uint32_t> ref(words + 1, 0xA5A5A5A5u);
                                std::vector<uint32_t> vec(words + 1, 0xA5A5A5A5u);
                                screen_reference(at, count, r, pf, df17, accept, ref.data());
                                k->screen[demod_rate_index(r)](at, count, pf, df17, accept,
                                                               vec.data());
                                ASSERT_EQ(ref, vec) << k->name << " r" << r << " kind " << kind
                                                    << " pf " << pf << " df17 " << df17
                                                    << " accept " << accept << " count " << count;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(Search, EveryVariantGivesTheScalarSignalSums)
{
    // Sums far past 2^32 from the first few bits on: a 32-bit accumulator
    // anywhere shows.
    std::mt19937 rng(3);
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            for (int kind = 0; kind < 3; kind++) {
                // Exactly what 112 bits read.
                std::vector<uint32_t> e(2 * r * 112);
                for (auto &v : e) {
                    switch (kind) {
                    case 0: v = 0xFFFFFFFFu; break;
                    case 1: v = 0xFFFFFFFFu - (rng() & 0xFF); break;
                    default: v = rng() % 8 == 0 ? 0 : rng(); break;
                    }
                }
                // All lengths from 0 to 112 are tried, which covers any remainder a vector loop
                // may leave over as well as the empty sum.
                for (uint32_t bits = 0; bits <= 112; bits++) {
                    // The kernel's outputs start at 1, so one that adds to them instead of setting
                    // them ends up off by one.
                    uint64_t pulse, quiet, vp = 1, vq = 1;
                    signal_sums_reference(e.data(), r, bits, &pulse, &quiet);
                    k->signal_sums[demod_rate_index(r)](e.data(), bits, &vp, &vq);
                    ASSERT_EQ(vp, pulse)
                        << k->name << " r" << r << " kind " << kind << " bits " << bits;
                    ASSERT_EQ(vq, quiet)
                        << k->name << " r" << r << " kind " << kind << " bits " << bits;
                }
            }
        }
    }
}

// With all samples at 1000 the quiet sum is 6 * 1000 and the limit is pf * 1000. At 6 that is 6000
// < 6000, which fails; at 7 it is 6000 < 7000, which holds at all 500 positions.
TEST(Search, ConstantEnvelopePassesOnlyAboveSix)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        for (uint8_t pf : {6, 7}) {
            bench_parser b(r, 500, pf);
            std::fill(b.env[0].begin(), b.env[0].end(), 1000u);
            run_search(b);
            if (pf == 6) {
                EXPECT_EQ(b.task.candidate_count, 0u);
                continue;
            }
            // Every position; equal halves read 0, so DF 0 with zero bytes.
            ASSERT_EQ(b.task.candidate_count, 500u) << r;
            for (auto &c : b.found()) {
                EXPECT_EQ(c.msg[0], 0);
                EXPECT_EQ(c.syndrome, 0u);
            }
            // The list is in position order and reaches the last position of the block.
            EXPECT_EQ(b.found()[499].position, 499u);
        }
    }
}

TEST(Search, AssemblesBytesAndSyndromes)
{
    parity_tables_build(0); // the expected syndromes below need crc_lut
    for (uint32_t r : {6u, 10u, 12u}) {
        const uint32_t n = 4000, p = 1234;
        struct {
            const char *what;
            uint32_t ignore;
            uint8_t msg[14];
            uint32_t bits;
            uint32_t syndrome; // expected; ~0 = compute the 56-bit one
        } cases[] = {
            {"df17", 0xFF000000u, {}, 112, 0},
            {"df11 parity bit 0 flipped", 0xFF000000u, {}, 56, 0x800000},
            {"df1 reads 14 bytes, 56-bit syndrome", 0xFF000000u, {}, 112, ~0u},
            {"df24 overlay", 0, {}, 112, 0x123456},
        };
        memcpy(cases[0].msg, df17_msg, 14);
        const uint8_t df11[7] = {0x5D, 0x3C, 0x67, 0x56, 0, 0, 0};
        memcpy(cases[1].msg, df11, 7);
        // The parity bytes are still zero, so the result is the very parity that would bring the
        // syndrome to 0.
        uint32_t c11 = compute_syndrome(cases[1].msg, 7);
        // 0x80 in this byte is bit 23 of the 24-bit parity, so the flip leaves the expected
        // syndrome 0x800000.
        cases[1].msg[4] = static_cast<uint8_t>((c11 >> 16) ^ 0x80);
        cases[1].msg[5] = static_cast<uint8_t>(c11 >> 8);
        cases[1].msg[6] = static_cast<uint8_t>(c11);
        memcpy(cases[2].msg, df17_msg, 14);
        cases[2].msg[0] ^= 0x80; // DF 17 -> DF 1
        // All 14 bytes are painted and compared, but the expected syndrome covers just the first
        // 7.
        cases[2].syndrome = compute_syndrome(cases[2].msg, 7);
        memcpy(cases[3].msg, df17_msg, 14);
        cases[3].msg[0] = 0xC0; // DF 24
        // Changing the first byte spoiled the old parity. XORing the present syndrome into the
        // last three bytes cancels it, and the added 0x123456 is what remains. This case ignores
        // no formats, as 0xFF000000 would drop DF 24.
        uint32_t c24 = compute_syndrome(cases[3].msg, 14) ^ 0x123456;
        cases[3].msg[11] ^= static_cast<uint8_t>(c24 >> 16);
        cases[3].msg[12] ^= static_cast<uint8_t>(c24 >> 8);
        cases[3].msg[13] ^= static_cast<uint8_t>(c24);
        for (auto &tc : cases) {
            bench_parser b(r, n, 4, 0, 1, tc.ignore);
            paint(b.env[0], p, r, tc.msg, tc.bits, 1000, 10, 900, 20);
            run_search(b);
            const candidate *c = at(b, p);
            ASSERT_NE(c, nullptr) << tc.what << " r" << r;
            EXPECT_EQ(c->syndrome, tc.syndrome) << tc.what << " r" << r;
            EXPECT_EQ(0, memcmp(c->msg, tc.msg, tc.bits / 8)) << tc.what << " r" << r;
            // The candidate must point at its own preamble, not at the data bits 16 * r later.
            EXPECT_EQ(c->envelope, b.p.envelope_scan + p);
        }
    }
}

// The quiet values are 0, the best preamble there can be, yet 0 < 0 * m is still false.
TEST(Search, FilterZeroEmitsNothing)
{
    bench_parser b(12, 4000, 0);
    paint(b.env[0], 100, 12, df17_msg, 112, 1000, 0, 900, 20);
    run_search(b);
    EXPECT_EQ(b.task.candidate_count, 0u);
}

TEST(Search, FilterSixtyLetsEveryDf17Through)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        for (uint8_t pf : {59, 60}) {
            for (uint32_t ignore : {0xFF000000u, 0xFF020000u}) { // second ignores DF 17
                bench_parser b(r, 4000, pf, 0, 0, ignore);
                // Quiet sum far above pf x pulse: the preamble test fails.
                paint(b.env[0], 200, r, df17_msg, 112, 10, 1000, 900, 20);
                run_search(b);
                // Quiet sums to 6000 against 60 * 10 = 600, so the preamble test cannot let this
                // reply in. It has to come through the DF 17 path, which needs both a filter of 60
                // and bit 17 clear in the ignore mask.
                bool want = pf == 60 && ignore == 0xFF000000u;
                EXPECT_EQ(at(b, 200) != nullptr, want)
                    << "r" << r << " pf " << int(pf) << " ignore " << ignore;
            }
        }
    }
}

// At q = 300 the two formats part: DF 4 fails its extra limit of 3 * 100, while DF 17 answers only
// to 5 * 100. The quiet values sit one step either side of each limit.
TEST(Search, NonCrcFilterAppliesOnlyOutsideTheCorrectableSet)
{
    uint8_t df4[7] = {0x20, 0x00, 0x12, 0x34, 0, 0, 0};
    for (uint32_t r : {6u, 10u, 12u}) {
        // m = 100; q = 6 x quiet. npf 3, pf 5.
        struct {
            const uint8_t *msg;
            uint32_t bits, quiet;
            bool emitted;
        } cases[] = {
            {df4, 56, 49, true},        // q = 294 < 300
            {df4, 56, 50, false},       // q = 300: not below 3m
            {df17_msg, 112, 50, true},  // DF 17 needs only q < 5m
            {df17_msg, 112, 83, true},  // q = 498
            {df17_msg, 112, 84, false}, // q = 504
        };
        for (auto &tc : cases) {
            bench_parser b(r, 4000, 5, 3);
            paint(b.env[0], 300, r, tc.msg, tc.bits, 100, tc.quiet, 900, 20);
            run_search(b);
            EXPECT_EQ(at(b, 300) != nullptr, tc.emitted)
                << "r" << r << " df " << (tc.msg[0] >> 3) << " quiet " << tc.quiet;
        }
    }
}

TEST(Search, LastSliceReadsInsideTheBuffer)
{
    // A reply at the very last position still has all its bits.
    for (uint32_t r : {6u, 10u, 12u}) {
        const uint32_t n = 1000;
        bench_parser b(r, n);
        paint(b.env[0], n - 1, r, df17_msg, 112, 1000, 10, 900, 20);
        // The slice covers 900 to 999, so its last position is the painted one. That reply's
        // samples run on to 999 + 239 * r, far past n, and have to be present in the envelope
        // behind the block.
        b.task.slice_start = 900;
        b.task.slice_len = 100;
        run_search(b);
        const candidate *c = at(b, n - 1);
        ASSERT_NE(c, nullptr);
        // A zero syndrome together with the byte comparison shows that the tail of the message was
        // read from there intact.
        EXPECT_EQ(c->syndrome, 0u);
        EXPECT_EQ(0, memcmp(c->msg, df17_msg, 14));
    }
}
