// Raw samples through the whole parser to the message callback, with replies
// rendered by the signal synthesiser at 12, 20 and 24 MSPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "adsb_parser.h"
#include "synth.h"
#include "test_parser.h"

namespace {

struct decoder_settings {
    uint8_t fec = 1, pf = 4, npf = 0, threshold = 5, verbatim = 0, dx = 0;
    int32_t timeout = 60;
    uint32_t ignore = 0xFF000000u;
};

constexpr uint32_t BLOCK = 131072;

// Renders the scene block by block (two blocks of tail so that everything
// is delivered) and returns what reached the callback.
std::vector<delivered> decode_scene(uint32_t samplerate, const std::vector<synth_reply> &replies,
                                    double noise_rms, const decoder_settings &s)
{
    synth_config cfg = synth_default_config(samplerate);
    cfg.noise_rms = noise_rms;
    cfg.seed = 7;
    uint32_t r = samplerate / 2000000;
    std::vector<delivered> out;
    adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(r), s.timeout, s.verbatim, s.fec,
                                        s.pf, s.npf, s.threshold, s.dx, 4, s.ignore,
                                        record_callback, &out);
    double end = 0;
    for (const auto &rep : replies)
        end = std::max(end, rep.start + synth_reply_samples(&cfg, &rep));
    uint64_t blocks = static_cast<uint64_t>(end) / BLOCK + 3;
    std::vector<uint16_t> buf(BLOCK);
    for (uint64_t b = 0; b < blocks; b++) {
        synth_render(&cfg, replies.data(), replies.size(), b * BLOCK, buf.data(), BLOCK);
        adsb_parser_process(p, buf.data(), BLOCK);
    }
    adsb_parser_delete(p);
    return out;
}

synth_reply reply_of(const uint8_t *msg, uint32_t len, double start, double amplitude,
                     std::mt19937_64 &rng)
{
    synth_reply rep{};
    memcpy(rep.msg, msg, 14);
    rep.len = len;
    rep.start = start;
    rep.amplitude = amplitude;
    rep.phase = std::uniform_real_distribution<double>(0, 6.283185307179586)(rng);
    rep.freq_offset = std::uniform_real_distribution<double>(-150e3, 150e3)(rng);
    return rep;
}

// Delivered messages matched to transmitted replies by bytes and time.
struct match_result {
    std::vector<int> hits;          // per reply: number of deliveries
    std::vector<double> offsets;    // timestamp - start of each match
    int unmatched = 0;
};

match_result match(const std::vector<synth_reply> &replies, const std::vector<delivered> &out,
                   double nominal)
{
    match_result m;
    m.hits.assign(replies.size(), 0);
    for (const auto &d : out) {
        bool found = false;
        for (size_t i = 0; i < replies.size(); i++) {
            const synth_reply &rep = replies[i];
            double off = static_cast<double>(d.timestamp) - rep.start;
            if (d.msg.size() != rep.len || memcmp(d.msg.data(), rep.msg, rep.len) != 0 ||
                std::fabs(off - nominal) > 100)
                continue;
            m.hits[i]++;
            m.offsets.push_back(off);
            found = true;
            break;
        }
        m.unmatched += !found;
    }
    return m;
}

// Timestamp minus synthesised start: the 240-chip history of the envelope
// buffer plus the rectifier's fixed lag, which differs with the filters of
// each rate.
double nominal_offset(uint32_t r)
{
    double lag = r == 6 ? 29.5 : r == 10 ? 32.0 : 33.5;
    return 240.0 * r + lag;
}

class EndToEnd : public ::testing::TestWithParam<uint32_t> {};

// Many aircraft, every supported format, clean high-SNR replies that do not
// overlap: everything after an aircraft's first reply is delivered exactly
// once, with its bytes, nothing else is, and timestamps sit within a couple
// of samples of the start.
TEST_P(EndToEnd, ManyAircraftEveryFormat)
{
    const uint32_t samplerate = GetParam();
    const uint32_t r = samplerate / 2000000;
    std::mt19937_64 rng(samplerate);
    const uint32_t formats[] = {0, 4, 5, 11, 16, 17, 18, 19, 20, 21, 24};
    const int aircraft = 40, per_aircraft = 12;
    std::vector<uint32_t> addresses;
    for (int a = 0; a < aircraft; a++)
        addresses.push_back(0x100000 + static_cast<uint32_t>(rng() % 0xEFFFFF));
    std::vector<synth_reply> replies;
    std::vector<bool> first_of_aircraft;
    double t = 1000.5;
    const double gap = 200e-6 * samplerate; // a long reply is 120 us
    for (int i = 0; i < per_aircraft; i++) {
        for (int a = 0; a < aircraft; a++) {
            // Two DF 17 first build up each aircraft's confidence.
            uint32_t df = i < 2 ? 17 : formats[(i + a) % 11];
            uint8_t msg[14], body[10];
            for (auto &b : body)
                b = static_cast<uint8_t>(rng());
            uint32_t ic = df == 11 && a % 3 == 0 ? 0x23 : 0;
            uint32_t len = synth_message(msg, df, 5, addresses[a], body, ic);
            double snr_db = 25 + 10 * std::uniform_real_distribution<double>(0, 1)(rng);
            replies.push_back(reply_of(msg, len, t, 20 * std::pow(10, snr_db / 20), rng));
            first_of_aircraft.push_back(i == 0);
            t += gap + std::uniform_real_distribution<double>(0, 40e-6 * samplerate)(rng);
        }
    }
    decoder_settings s;
    s.ignore = 0xFE000000u; // DF 24 let through
    auto out = decode_scene(samplerate, replies, 20, s);
    match_result m = match(replies, out, nominal_offset(r));
    EXPECT_EQ(m.unmatched, 0);
    for (size_t i = 0; i < replies.size(); i++) {
        if (first_of_aircraft[i])
            EXPECT_LE(m.hits[i], 1) << "reply " << i;
        else
            EXPECT_EQ(m.hits[i], 1) << "reply " << i << " DF " << (replies[i].msg[0] >> 3);
    }
    ASSERT_FALSE(m.offsets.empty());
    auto [lo, hi] = std::minmax_element(m.offsets.begin(), m.offsets.end());
    EXPECT_GE(*lo, nominal_offset(r) - 2);
    EXPECT_LE(*hi, nominal_offset(r) + 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, EndToEnd, ::testing::Values(12000000u, 20000000u, 24000000u),
                         [](const auto &info) { return std::to_string(info.param / 1000000) + "MSPS"; });

void flip(uint8_t *msg, int k)
{
    msg[k / 8] ^= static_cast<uint8_t>(0x80 >> (k % 8));
}

// DF 17 replies damaged in transmission: one wrong bit is repaired from
// fec 1 on, two from fec 2 on; the repaired bytes are delivered. (Named
// for the ThreadSanitizer pass: the decoder runs on the parser's workers.)
TEST(EndToEndThreads, ErrorsRepairedPerFecBits)
{
    const uint32_t samplerate = 20000000;
    std::mt19937_64 rng(99);
    const uint32_t address = 0x3C4DD2;
    std::vector<synth_reply> replies;
    std::vector<int> errors;
    std::vector<std::vector<uint8_t>> sent;
    double t = 700;
    for (int i = 0; i < 60; i++) {
        uint8_t msg[14], body[7];
        for (auto &b : body)
            b = static_cast<uint8_t>(rng());
        synth_message(msg, 17, 5, address, body, 0);
        sent.emplace_back(msg, msg + 14);
        int e = i < 3 ? 0 : i % 3; // the first three build confidence
        int k1 = 5 + static_cast<int>(rng() % 107), k2;
        do
            k2 = 5 + static_cast<int>(rng() % 107);
        while (k2 == k1);
        if (e >= 1)
            flip(msg, k1);
        if (e == 2)
            flip(msg, k2);
        errors.push_back(e);
        replies.push_back(reply_of(msg, 14, t, 800, rng));
        t += 250e-6 * samplerate;
    }
    for (uint8_t fec : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(fec));
        decoder_settings s;
        s.fec = fec;
        auto out = decode_scene(samplerate, replies, 15, s);
        std::vector<int> hits(replies.size(), 0);
        int unmatched = 0;
        for (const auto &d : out) {
            bool found = false;
            for (size_t i = 0; i < replies.size(); i++) {
                double off = static_cast<double>(d.timestamp) - replies[i].start -
                             nominal_offset(10);
                if (std::fabs(off) <= 2 && d.msg == sent[i]) {
                    hits[i]++;
                    found = true;
                }
            }
            unmatched += !found;
        }
        EXPECT_EQ(unmatched, 0);
        for (size_t i = 1; i < replies.size(); i++)
            EXPECT_EQ(hits[i], errors[i] <= fec ? 1 : 0) << "reply " << i << " errors " << errors[i];
    }
}

} // namespace
