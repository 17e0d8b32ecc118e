// Synthesised replies through the rectifier and the search at each rate.
#include "demod_fixture.h"

#include "synth.h"

#include <gtest/gtest.h>

namespace {

struct rate_case {
    uint32_t rate, r;
};
const rate_case rates[] = {{12000000, 6}, {20000000, 10}, {24000000, 12}};

// Rectifies samples as one block and searches the envelope; returns the
// candidates carrying msg exactly with syndrome want.
std::vector<candidate> decode_block(bench_parser &b, const std::vector<uint16_t> &s,
                                    const uint8_t *msg, uint32_t len, uint32_t want)
{
    b.p.samples = s.data();
    rectify_task(&b.p);
    b.rotate();
    b.task.candidate_count = 0;
    fetch_task_with(&b.task, demod_active_kernels());
    std::vector<candidate> hits;
    for (auto &c : b.found())
        if (c.syndrome == want && memcmp(c.msg, msg, len) == 0)
            hits.push_back(c);
    return hits;
}

} // namespace

TEST(Signal, Df17ReplyGivesItsBytesAtThePreamble)
{
    for (auto rc : rates) {
        for (double frac : {0.0, 0.3, 0.5, 0.8}) {
            synth_config cfg = synth_default_config(rc.rate);
            cfg.noise_rms = 20.0;
            cfg.seed = 3;
            synth_reply rep{};
            rep.len = synth_random_message(rep.msg, 17, 0xA1B2C3, 11);
            const double start = 3000.0 + frac;
            rep.start = start;
            rep.amplitude = 600.0;
            rep.phase = 1.0;
            rep.freq_offset = 50e3;
            const uint32_t n = 8000;
            std::vector<uint16_t> s(n);
            synth_render(&cfg, &rep, 1, 0, s.data(), n);
            bench_parser b(rc.r, n);
            auto hits = decode_block(b, s, rep.msg, 14, 0);
            ASSERT_FALSE(hits.empty()) << "r" << rc.r << " frac " << frac;
            // Position p is the envelope at sample p - 240r, which lags the
            // samples by 23..32 periods; neighbouring positions within a
            // chip decode too.
            for (auto &c : hits) {
                double lag = static_cast<double>(c.position) - 240.0 * rc.r - start;
                EXPECT_GE(lag, 23.0 - rc.r) << "r" << rc.r;
                EXPECT_LE(lag, 32.0 + rc.r) << "r" << rc.r;
            }
        }
    }
}

TEST(Signal, DamagedAndOverlaidRepliesCarryTheirSyndromes)
{
    for (auto rc : rates) {
        synth_config cfg = synth_default_config(rc.rate);
        cfg.noise_rms = 10.0;
        const uint32_t n = 8000;
        // DF 11 with the first parity bit inverted, DF 1 (a DF 17 whose first
        // format bit is inverted) and DF 24 with an overlaid address.
        synth_reply reps[3] = {};
        synth_message(reps[0].msg, 11, 5, 0x4840D6, nullptr, 0);
        reps[0].len = 7;
        reps[0].msg[4] ^= 0x80;
        reps[1].len = synth_random_message(reps[1].msg, 17, 0x4840D6, 2);
        reps[1].msg[0] ^= 0x80;
        reps[2].len = synth_random_message(reps[2].msg, 24, 0x4840D6, 3);
        const uint32_t want[3] = {0x800000u, 0, 0x4840D6u};
        for (int i = 0; i < 3; i++) {
            reps[i].start = 1000.0;
            reps[i].amplitude = 800.0;
            std::vector<uint16_t> s(n);
            synth_render(&cfg, &reps[i], 1, 0, s.data(), n);
            bench_parser b(rc.r, n, 4, 0, 1, i == 2 ? 0u : 0xFF000000u);
            uint32_t syn = i == 1 ? compute_syndrome(reps[1].msg, 7) : want[i];
            auto hits = decode_block(b, s, reps[i].msg, reps[i].len == 7 ? 7 : 14, syn);
            EXPECT_FALSE(hits.empty()) << "case " << i << " r" << rc.r;
        }
    }
}
