// Sensitivity baseline: DF 17 decoded fraction against SNR at each sample
// rate for fec 0, 1 and 2, the SNR at which half are decoded, and the
// false-message rate on pure noise. Fixed seeds: every run prints the same.
//
// SNR = 20 log10(A / sigma): A the carrier peak amplitude of the reply in ADC
// codes, sigma the RMS of the white Gaussian noise per real sample over the
// full band 0..fs/2 (the synthesiser's definition). For the same SNR the
// noise in the signal's band falls as the rate rises, so the 50 % points are
// also given as chip energy over noise density, Ec/N0 = SNR + 10 log10(r/4)
// (Ec = A^2/2 x 0.5 us, N0 = 2 sigma^2 / fs), which compares the rates.
//
// Usage: bench_sensitivity [messages per point (200)] [noise seconds per rate (20)]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adsb_parser.h"
#include "synth.h"

namespace {

constexpr uint32_t BLOCK = 262144;
constexpr double SIGMA = 10.0;
constexpr int AIRCRAFT = 20;
constexpr int SNR_LO = -2, SNR_HI = 24;

struct sent_set {
    const std::vector<synth_reply> *replies;
    size_t first_measured;
    double offset;            // nominal timestamp - start
    std::vector<int> hits;
    uint64_t other;           // deliveries that match no measured reply
};

void count_callback(const uint8_t *msg, int len, uint32_t, float, float, uint64_t timestamp,
                    void *user)
{
    auto *s = static_cast<sent_set *>(user);
    const auto &rs = *s->replies;
    for (size_t i = s->first_measured; i < rs.size(); i++) {
        double d = static_cast<double>(timestamp) - rs[i].start - s->offset;
        if (d >= -3 && d <= 3 && static_cast<uint32_t>(len) == rs[i].len &&
            memcmp(msg, rs[i].msg, rs[i].len) == 0) {
            s->hits[i]++;
            return;
        }
    }
    s->other++;
}

void tally_callback(const uint8_t *, int, uint32_t, float, float, uint64_t, void *user)
{
    ++*static_cast<uint64_t *>(user);
}

uint64_t next(uint64_t *s)
{
    uint64_t x = (*s += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double uniform(uint64_t *s)
{
    return static_cast<double>(next(s) >> 11) * (1.0 / 9007199254740992.0);
}

// Two priming DF 17 per aircraft at 40 dB (so the aircraft are whitelisted,
// as on a working receiver), then the measured DF 17 at snr_db.
std::vector<synth_reply> build_scene(uint32_t samplerate, double snr_db, int messages,
                                     uint64_t seed, size_t *first_measured)
{
    std::vector<synth_reply> v;
    uint64_t g = seed;
    uint32_t addresses[AIRCRAFT];
    for (auto &a : addresses)
        a = 0x100000 + static_cast<uint32_t>(next(&g) % 0xEFFFFF);
    double t = 2000.25;
    double gap = 200e-6 * samplerate;
    int total = 2 * AIRCRAFT + messages;
    for (int i = 0; i < total; i++) {
        if (i == 2 * AIRCRAFT)
            *first_measured = v.size();
        synth_reply rep{};
        uint8_t body[7];
        for (auto &b : body)
            b = static_cast<uint8_t>(next(&g));
        synth_message(rep.msg, 17, 5, addresses[i % AIRCRAFT], body, 0);
        rep.len = 14;
        rep.start = t;
        double db = i < 2 * AIRCRAFT ? 40.0 : snr_db;
        rep.amplitude = SIGMA * std::pow(10.0, db / 20.0);
        rep.phase = 2 * M_PI * uniform(&g);
        rep.freq_offset = 150e3 * (2 * uniform(&g) - 1);
        v.push_back(rep);
        t += gap + 40e-6 * samplerate * uniform(&g);
    }
    return v;
}

// Decoded fraction of the measured replies for fec 0, 1, 2.
void decoded_fraction(uint32_t samplerate, double snr_db, int messages, double out[3])
{
    uint32_t r = samplerate / 2000000;
    size_t first = 0;
    auto replies = build_scene(samplerate, snr_db, messages,
                               1000 + static_cast<uint64_t>(snr_db + 100) + samplerate, &first);
    synth_config cfg = synth_default_config(samplerate);
    cfg.noise_rms = SIGMA;
    cfg.seed = 17 + static_cast<uint64_t>(snr_db + 100);
    sent_set sets[3];
    adsb_parser *parsers[3];
    for (int f = 0; f < 3; f++) {
        // History of the envelope buffer plus the rectifier's lag.
        double lag = r == 6 ? 29.5 : r == 10 ? 32.0 : 33.5;
        sets[f] = {&replies, first, 240.0 * r + lag,
                   std::vector<int>(replies.size(), 0), 0};
        parsers[f] = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, static_cast<uint8_t>(f), 4,
                                        0, 5, 0, 4, 0xFF000000u, count_callback, &sets[f]);
    }
    const synth_reply &last = replies.back();
    uint64_t blocks = static_cast<uint64_t>(last.start + synth_reply_samples(&cfg, &last)) / BLOCK + 3;
    std::vector<uint16_t> buf(BLOCK);
    for (uint64_t b = 0; b < blocks; b++) {
        synth_render(&cfg, replies.data(), replies.size(), b * BLOCK, buf.data(), BLOCK);
        for (auto *p : parsers)
            adsb_parser_process(p, buf.data(), BLOCK);
    }
    for (int f = 0; f < 3; f++) {
        adsb_parser_delete(parsers[f]);
        int decoded = 0;
        for (size_t i = first; i < replies.size(); i++)
            decoded += sets[f].hits[i] > 0;
        out[f] = static_cast<double>(decoded) / messages;
    }
}

// SNR where the fraction first reaches 0.5, interpolated between steps.
double half_point(const double *fraction, int n)
{
    for (int i = 1; i < n; i++)
        if (fraction[i - 1] < 0.5 && fraction[i] >= 0.5)
            return SNR_LO + i - 1 + (0.5 - fraction[i - 1]) / (fraction[i] - fraction[i - 1]);
    return fraction[0] >= 0.5 ? SNR_LO : NAN;
}

} // namespace

int main(int argc, char **argv)
{
    int messages = argc > 1 ? atoi(argv[1]) : 200;
    double noise_seconds = argc > 2 ? atof(argv[2]) : 20.0;
    const uint32_t rates[] = {12000000, 20000000, 24000000};
    const int steps = SNR_HI - SNR_LO + 1;

    printf("DF 17 decoded fraction, %d messages per point, sigma %.0f codes, pf 4, "
           "threshold 5 (aircraft primed)\n", messages, SIGMA);
    for (uint32_t rate : rates) {
        std::vector<double> frac[3];
        printf("\n%u MSPS\n SNR dB   fec 0   fec 1   fec 2\n", rate / 1000000);
        for (int snr = SNR_LO; snr <= SNR_HI; snr++) {
            double f[3];
            decoded_fraction(rate, snr, messages, f);
            for (int k = 0; k < 3; k++)
                frac[k].push_back(f[k]);
            printf(" %6d  %6.3f  %6.3f  %6.3f\n", snr, f[0], f[1], f[2]);
            fflush(stdout);
        }
        double half[3];
        for (int k = 0; k < 3; k++)
            half[k] = half_point(frac[k].data(), steps);
        double ec = 10 * std::log10(rate / 2000000 / 4.0);
        printf(" 50%% at  %6.2f  %6.2f  %6.2f dB SNR\n", half[0], half[1], half[2]);
        printf("  Ec/N0  %6.2f  %6.2f  %6.2f dB\n", half[0] + ec, half[1] + ec, half[2] + ec);
    }

    printf("\nFalse messages on pure noise (sigma %.0f codes, fec 1, %.1f s per rate), per hour\n",
           SIGMA, noise_seconds);
    printf(" rate     pf 4 thr 5   pf 4 thr 1   pf 60 thr 5  pf 60 thr 1\n");
    for (uint32_t rate : rates) {
        uint32_t r = rate / 2000000;
        const uint8_t pf[4] = {4, 4, 60, 60}, thr[4] = {5, 1, 5, 1};
        uint64_t count[4] = {};
        adsb_parser *p[4];
        for (int k = 0; k < 4; k++)
            p[k] = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, 1, pf[k], 0, thr[k], 0, 4,
                                      0xFF000000u, tally_callback, &count[k]);
        synth_config cfg = synth_default_config(rate);
        cfg.noise_rms = SIGMA;
        cfg.seed = 4242 + rate;
        uint64_t blocks = static_cast<uint64_t>(noise_seconds * rate) / BLOCK;
        std::vector<uint16_t> buf(BLOCK);
        for (uint64_t b = 0; b < blocks; b++) {
            synth_render(&cfg, nullptr, 0, b * BLOCK, buf.data(), BLOCK);
            for (auto *q : p)
                adsb_parser_process(q, buf.data(), BLOCK);
        }
        double seconds = static_cast<double>(blocks) * BLOCK / rate;
        printf(" %2u MSPS", rate / 1000000);
        for (int k = 0; k < 4; k++) {
            adsb_parser_delete(p[k]);
            printf("  %11.1f", count[k] * 3600.0 / seconds);
        }
        printf("   (%.1f s; one message = %.0f/h)\n", seconds, 3600.0 / seconds);
        fflush(stdout);
    }
    return 0;
}
