// Rectifier: kernel variants against the scalar rule, continuity across
// blocks, silence, full-scale extremes.
#include "demod_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

namespace {

enum class pattern {
    random12,
    random16,
    tone,
    alternate,
    zero,
    full,
    mid,
    max16,
    spikes,
    edge,
    piece_tail
};

std::vector<uint16_t> make_samples(pattern kind, uint32_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> s(n);
    for (uint32_t i = 0; i < n; i++) {
        switch (kind) {
        case pattern::random12: s[i] = static_cast<uint16_t>(rng() & 4095); break;
        case pattern::random16: s[i] = static_cast<uint16_t>(rng()); break;
        case pattern::tone: s[i] = (i & 2) ? 0 : 4095; break; // fs/4 at full scale
        case pattern::alternate: s[i] = (i & 1) ? 0 : 4095; break;
        case pattern::zero: s[i] = 0; break;
        case pattern::full: s[i] = 4095; break;
        case pattern::mid: s[i] = 2048; break;
        case pattern::max16: s[i] = 0xFFFF; break;
        // Corrupt samples in some chunks of a block only, one of them among
        // the newest 16 carried into the next block.
        case pattern::spikes: s[i] = i == 100 || i + 3 == n ? 0xFFFF : rng() & 4095; break;
        // The largest sample of 16-bit lanes, then the smallest past it, read
        // by the chunks on both sides of sample 512.
        case pattern::edge: s[i] = i == 200 ? 0x7FFF : i == 503 ? 0x8000 : rng() & 4095; break;
        // A corrupt sample that the first chunk of 1024 reads only in its
        // last outputs' final taps (outputs 1020-1023 read sample 1010).
        case pattern::piece_tail: s[i] = i == 1010 ? 0x8000 : rng() & 4095; break;
        }
    }
    return s;
}

} // namespace

TEST(Rectify, EveryVariantGivesTheScalarValues)
{
    const pattern kinds[] = {pattern::random12, pattern::random16, pattern::tone,
                             pattern::alternate, pattern::zero,     pattern::full,
                             pattern::mid,      pattern::max16,    pattern::spikes,
                             pattern::edge,     pattern::piece_tail, pattern::random12};
    // Below the vector path, short of its in-loop low-pass, one call that
    // is no multiple of any vector width, and two chunks of 1024 with a
    // ragged end.
    const uint32_t lengths[] = {20, 40, 100, 997, 1024 + 600 + 3};
    // The parser's shifts of each rate, which the kernels may hold as
    // constants, and others, which they must take as given.
    struct shifts {
        bool own;
        uint32_t bpf, power;
    };
    const shifts shift_cases[] = {{true, 0, 0}, {false, 5, 2}, {false, 3, 4}};
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            for (uint8_t pf : {4, 60}) {
                for (uint32_t n : lengths) {
                    for (shifts sh : shift_cases) {
                        bench_parser ref(r, n, pf), vec(r, n, pf);
                        if (!sh.own) {
                            ref.p.bpf_shift = vec.p.bpf_shift = sh.bpf;
                            ref.p.power_shift = vec.p.power_shift = sh.power;
                        }
                        // Several blocks, so the history copies are compared too.
                        uint32_t seed = 1;
                        for (pattern kind : kinds) {
                            std::vector<uint16_t> s = make_samples(kind, n, seed++);
                            ref.p.samples = vec.p.samples = s.data();
                            rectify_reference(&ref.p);
                            rectify_with(&vec.p, k);
                            // The work values carried into the next block.
                            ASSERT_EQ(ref.carried(), vec.carried())
                                << k->name << " r" << r << " n " << n << " pattern " << int(kind)
                                << " shifts " << sh.bpf;
                            ASSERT_EQ(ref.fill_block(), vec.fill_block())
                                << k->name << " r" << r << " n " << n << " pattern " << int(kind)
                                << " shifts " << sh.bpf;
                            ASSERT_EQ(0, memcmp(ref.p.envelope_fill, vec.p.envelope_fill,
                                                ref.history() * 4));
                            ref.rotate();
                            vec.rotate();
                        }
                    }
                }
            }
        }
    }
}

TEST(Rectify, RangesInAnyOrderGiveTheScalarValues)
{
    // The pipeline rectifies a block in ranges on several threads; each
    // range starts from the samples before it.
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            for (uint32_t ranges : {1u, 2u, 3u, 4u, 7u}) {
                const uint32_t n = 8 * RECTIFY_PIECE + 808 + r; // ragged last piece
                bench_parser ref(r, n), vec(r, n);
                uint32_t seed = r * 10 + ranges;
                for (pattern kind : {pattern::random12, pattern::tone, pattern::random16}) {
                    std::vector<uint16_t> s = make_samples(kind, n, seed++);
                    ref.p.samples = vec.p.samples = s.data();
                    rectify_reference(&ref.p);
                    rectify_copy_history(&vec.p);
                    uint32_t covered = 0;
                    for (uint32_t i = ranges; i-- > 0;) {
                        uint32_t a = rectify_range_start(n, ranges, i);
                        uint32_t b = i + 1 < ranges ? rectify_range_start(n, ranges, i + 1) : n;
                        ASSERT_LE(a, b);
                        covered += b - a;
                        rectify_range_with(&vec.p, k, a, b - a);
                    }
                    ASSERT_EQ(covered, n);
                    ASSERT_EQ(ref.fill_block(), vec.fill_block())
                        << k->name << " r" << r << " ranges " << ranges;
                    ASSERT_EQ(ref.carried(), vec.carried()) << k->name << " r" << r;
                    ref.rotate();
                    vec.rotate();
                }
            }
        }
    }
}

// The screen's rule at position i of the buffer e.
bool screen_passes(const adsb_parser &p, const uint32_t *e, uint32_t r)
{
    auto lo = [](uint32_t a, uint32_t b) { return a < b ? a : b; };
    uint32_t m = lo(lo(e[0], e[2 * r]), lo(e[7 * r], e[9 * r]));
    uint32_t q = e[5 * r] + e[6 * r] + e[12 * r] + e[13 * r] + e[14 * r] + e[15 * r];
    bool pass = q < p.preamble_filter * m;
    if (p.preamble_filter < 60)
        return pass;
    uint32_t df = 0;
    for (uint32_t k = 0; k < 5; k++)
        df = (df << 1) | static_cast<uint32_t>(e[16 * r + 2 * r * k + r] < e[16 * r + 2 * r * k]);
    return (pass || df == 17) && ((p.df_accept_mask >> df) & 1u);
}

TEST(Rectify, RangesScreenEveryPositionAndDecideEverySliceOnce)
{
    // Each range screens the positions whose windows end in it, those at
    // its start from the previous range's tail, which it computes again;
    // the same for the groups of bit decisions of ragged slices (seven
    // put a range's end where one slice's next group is due after the
    // next slice's first).
    for (const demod_kernels *k : runnable_kernels()) {
        for (uint32_t r : {6u, 10u, 12u}) {
            for (uint32_t ranges : {1u, 2u, 4u, 7u}) {
                for (auto [pf, count] : {std::pair{uint8_t{4}, 3u}, std::pair{uint8_t{60}, 3u},
                                         std::pair{uint8_t{4}, 7u}}) {
                    // Room for seven ranges, with a ragged last piece and word.
                    const uint32_t n = 8 * RECTIFY_PIECE + 808 + r;
                    bench_parser vec(r, n, pf);
                    const uint32_t q = n / count;
                    fetch_task slices[7] = {};
                    std::vector<uint32_t> words[7];
                    for (uint32_t j = 0; j < count; j++) {
                        slices[j].slice_start = j * q;
                        slices[j].slice_len = j == count - 1 ? n - j * q : q;
                        words[j].resize(fetch_decision_words(slices[j].slice_len, r));
                        slices[j].decisions = words[j].data();
                    }
                    uint32_t seed = r * 100 + ranges + pf + count;
                    for (pattern kind : {pattern::random12, pattern::tone, pattern::random12}) {
                        std::vector<uint16_t> s = make_samples(kind, n, seed++);
                        vec.p.samples = s.data();
                        rectify_copy_history(&vec.p);
                        std::fill(vec.screen.begin(), vec.screen.end(), 0xA5A5A5A5u);
                        for (auto &w : words)
                            std::fill(w.begin(), w.end(), 0xA5A5A5A5u);
                        for (uint32_t i = ranges; i-- > 0;) {
                            uint32_t a = rectify_range_start(n, ranges, i);
                            uint32_t b = i + 1 < ranges ? rectify_range_start(n, ranges, i + 1) : n;
                            if (i > 0) {
                                ASSERT_TRUE(rectify_range_screens(r, a, b - a));
                            }
                            rectify_range_screened(&vec.p, k, a, b - a, true, slices, count);
                        }
                        for (uint32_t i = 0; i < n; i++) {
                            bool bit = (vec.screen[i / 32] >> (i % 32)) & 1u;
                            ASSERT_EQ(bit, screen_passes(vec.p, vec.p.envelope_fill + i, r))
                                << k->name << " r" << r << " ranges " << ranges << " pf "
                                << int{pf} << " position " << i;
                        }
                        // Past the last position: clear, as the search reads one word on.
                        ASSERT_EQ(vec.screen[n / 32] >> (n % 32), 0u);
                        const uint32_t stride = decision_stride(r);
                        for (uint32_t j = 0; j < count; j++) {
                            uint32_t row0, rows;
                            fetch_decision_rows(slices[j].slice_start, slices[j].slice_len, r,
                                                &row0, &rows);
                            std::vector<uint32_t> ref(words[j].size());
                            decide_bits_reference(vec.p.envelope_fill + row0, rows, r, ref.data());
                            for (uint32_t w = 0; w < (rows + 31) / 32 * stride; w++) {
                                if (w % stride < 2 * r) {
                                    ASSERT_EQ(words[j][w], ref[w])
                                        << k->name << " r" << r << " ranges " << ranges
                                        << " slice " << j << " word " << w;
                                }
                            }
                        }
                        vec.rotate();
                    }
                }
            }
        }
    }
}

TEST(Rectify, TwoBlocksEqualOneBlockOfTwiceTheSize)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        const uint32_t n = 5000;
        std::vector<uint16_t> s = make_samples(pattern::random12, 2 * n, r);
        bench_parser one(r, 2 * n), two(r, n);
        one.p.samples = s.data();
        rectify_task(&one.p);
        std::vector<uint32_t> whole = one.fill_block();

        two.p.samples = s.data();
        rectify_task(&two.p);
        std::vector<uint32_t> first = two.fill_block();
        two.rotate();
        two.p.samples = s.data() + n;
        rectify_task(&two.p);
        std::vector<uint32_t> second = two.fill_block();
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(whole, first) << "r" << r;
        // The second buffer's history is the first block's tail.
        EXPECT_EQ(0, memcmp(two.p.envelope_fill, one.p.envelope_fill + n, two.history() * 4));
    }
}

TEST(Rectify, SilenceGivesZeroOnceTheHistoryHasPassed)
{
    for (uint32_t r : {6u, 10u, 12u}) {
        const uint32_t n = 2000;
        bench_parser b(r, n);
        std::vector<uint16_t> noise = make_samples(pattern::random12, n, 3);
        std::vector<uint16_t> mid = make_samples(pattern::mid, n, 0);
        b.p.samples = noise.data();
        rectify_task(&b.p);
        b.rotate();
        b.p.samples = mid.data();
        rectify_task(&b.p);
        std::vector<uint32_t> env = b.fill_block();
        uint32_t nonzero_early = 0;
        for (uint32_t i = 0; i < 32; i++)
            nonzero_early += env[i] != 0;
        EXPECT_GT(nonzero_early, 0u); // the noisy history still reaches in
        for (uint32_t i = 32; i < n; i++)
            ASSERT_EQ(env[i], 0u) << "r" << r << " i " << i;
    }
}

TEST(Rectify, FullScaleToneStaysPositiveAboveTwoToThe31)
{
    // The fs/4 tone meets every band-pass tap with the sign that enlarges
    // the sum: |sum| reaches 291 x 2048 at r = 6, and the low-pass sum of
    // 13 x 173342890 = 2253457570 exceeds 2^31.
    const uint32_t n = 1000;
    bench_parser b(6, n, 4);
    std::vector<uint16_t> s = make_samples(pattern::tone, n, 0);
    b.p.samples = s.data();
    rectify_task(&b.p);
    int32_t peak = 0;
    for (uint32_t i = 16 + 32; i < n + 16; i++)
        peak = std::max(peak, std::abs(b.power[i]));
    EXPECT_EQ(peak, 173342890);
    std::vector<uint32_t> env = b.fill_block();
    for (uint32_t i = 40; i < n; i++)
        ASSERT_EQ(env[i], 2253457570u >> 3) << i;

    for (uint32_t r : {10u, 12u}) {
        bench_parser c(r, n, 63);
        c.p.samples = s.data();
        rectify_task(&c.p);
        for (uint32_t i = 40; i < n; i++) {
            ASSERT_GT(c.fill_block()[i], 0u);
            ASSERT_LT(c.fill_block()[i], 0xFFFFFFFFu / 63);
        }
    }
}

TEST(Rectify, EmptyBlockOnlyCopiesHistory)
{
    bench_parser b(10, 3000);
    std::vector<uint16_t> s = make_samples(pattern::random12, 3000, 5);
    b.p.samples = s.data();
    rectify_task(&b.p);
    b.rotate();
    std::vector<int32_t> power = b.power;
    std::vector<uint32_t> fill_before(b.p.envelope_fill, b.p.envelope_fill + b.env[0].size());
    b.p.block_samples = 0;
    rectify_task(&b.p);
    EXPECT_EQ(power, b.power);
    EXPECT_EQ(0, memcmp(b.p.envelope_fill, b.p.envelope_scan, b.history() * 4));
    EXPECT_EQ(0, memcmp(b.p.envelope_fill + b.history(), fill_before.data() + b.history(),
                        3000 * 4));
}
