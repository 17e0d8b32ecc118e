// Samples lost between two blocks: the caller moves the sample clock on, and
// no message may come out stamped with the wrong clock or spliced across the
// gap.
#include "adsb_parser.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct heard {
    uint32_t df;
    uint64_t ts;
};

void collect(const uint8_t *msg, int, uint32_t, float, float, uint64_t ts, void *user)
{
    static_cast<std::vector<heard> *>(user)->push_back({uint32_t(msg[0] >> 3), ts});
}

TEST(SampleGap, HistoryBeforeTheGapIsNotStampedWithTheNewClock)
{
    const uint32_t r = 6, n = 65536, gap = 2 * n;
    synth_config cfg = synth_default_config(r * 2000000u);
    cfg.noise_rms = 10.0;
    std::vector<synth_reply> reps;
    auto add = [&](uint32_t df, double start) {
        synth_reply rep{};
        if (df == 11)
            rep.len = synth_message(rep.msg, 11, 5, 0x4840D6, nullptr, 0);
        else
            rep.len = synth_random_message(rep.msg, df, 0x4840D6, uint64_t(start));
        rep.start = start;
        rep.amplitude = 800.0;
        reps.push_back(rep);
    };
    add(17, 3000.0);             // block 1: gives the clock offset
    add(11, 2.0 * n - 1000.0);   // ends in block 2, preamble in the next block's history
    add(17, 2.0 * n + gap + 5000.0); // block 3, after the gap

    std::vector<heard> got;
    adsb_parser *p = adsb_parser_create(r, 60, 0, 1, 4, 0, 1, 0, 2, 0xFF000000u, collect, &got);
    std::vector<uint16_t> block(n);
    uint64_t first = 0;
    for (int k = 0; k < 6; k++) {
        if (k == 2) {
            first += gap; // the receiver lost these samples
            p->rectify_block_start += gap;
        }
        synth_render(&cfg, reps.data(), reps.size(), first, block.data(), n);
        adsb_parser_process(p, block.data(), n);
        first += n;
    }
    adsb_parser_delete(p);

    ASSERT_GE(got.size(), 2u);
    ASSERT_EQ(got.front().df, 17u);
    int64_t offset = int64_t(got.front().ts) - 3000;
    bool after_gap = false;
    for (const heard &h : got) {
        // Each delivered message sits at its reply's place in the stream.
        bool matches = false;
        for (const synth_reply &rep : reps)
            if (std::llabs(int64_t(h.ts) - offset - int64_t(rep.start)) <= 2)
                matches = true;
        EXPECT_TRUE(matches) << "DF " << h.df << " at " << h.ts;
        after_gap |= h.df == 17 && h.ts > 2ull * n + gap;
    }
    EXPECT_TRUE(after_gap);
}

} // namespace
