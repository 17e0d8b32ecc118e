// Rendering of Mode S replies into raw receiver samples.
#include "synth.h"

#include <cmath>

namespace {

// Sums pulse-shaped Mode S replies and optional Gaussian noise into integer samples, either as a
// real signal at a quarter of the sample rate or as 8-bit I/Q. Both renderers work in blocks of
// CHUNK samples: they zero an accumulator on the stack, let each_reply_sample add the replies that
// reach the block, then add noise, round and clamp. Envelope and phase come from the distance to
// the reply's start, and noise from the absolute sample index, so no state passes between blocks
// or calls.
constexpr size_t CHUNK = 4096;

// Keeps no state, so the noise for any index can be computed without generating the earlier ones.
uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in (0, 1].
double unit(uint64_t x)
{
    // The top 53 bits plus one span 1..2^53, so x = 0 gives 2^-53 rather than 0 and the logarithm
    // in gauss_pair stays finite.
    return (static_cast<double>(x >> 11) + 1.0) * (1.0 / 9007199254740992.0);
}

// Two independent N(0,1) values for pair index k.
void gauss_pair(uint64_t seed, uint64_t k, double *a, double *b)
{
    uint64_t h = splitmix64(seed ^ splitmix64(k));
    double u1 = unit(h);
    double u2 = unit(splitmix64(h));
    // Box-Muller transform: u1 sets the radius, u2 the angle.
    double rad = std::sqrt(-2.0 * std::log(u1));
    double ang = 2.0 * M_PI * u2;
    *a = rad * std::cos(ang);
    *b = rad * std::sin(ang);
}

// Raised-cosine step from 0 to 1 centred on x = 0, width w samples.
double edge(double x, double w)
{
    // A zero width means a square edge and has to return before the division by w.
    if (w <= 0.0)
        return x >= 0.0 ? 1.0 : 0.0;
    if (x <= -0.5 * w)
        return 0.0;
    if (x >= 0.5 * w)
        return 1.0;
    return 0.5 - 0.5 * std::cos(M_PI * (x + 0.5 * w) / w);
}

// Chip pattern of a reply: 1 where the chip carries a pulse.
int chip_state(const synth_reply *rep, int64_t c)
{
    int64_t chips = 16 + 16 * static_cast<int64_t>(rep->len);
    if (c < 0 || c >= chips)
        return 0;
    if (c < 16)
        return c == 0 || c == 2 || c == 7 || c == 9;
    // Two chips per bit: a 1 pulses in the first, a 0 in the second. With msg[0] = 0x80, chips 16
    // and 17 are 1, 0 and chips 18 and 19 are 0, 1.
    int64_t k = (c - 16) >> 1;
    int bit = (rep->msg[k >> 3] >> (7 - (k & 7))) & 1;
    int first_half = ((c - 16) & 1) == 0;
    return bit == first_half;
}

// Envelope (0..1) at u samples after the reply start.
double level(const synth_reply *rep, double u, double r, double wr, double wf)
{
    int64_t c = static_cast<int64_t>(std::floor(u / r));
    int s_prev = chip_state(rep, c - 1);
    int s = chip_state(rep, c);
    int s_next = chip_state(rep, c + 1);
    double left = static_cast<double>(c) * r;
    double right = left + r;
    double v = s;
    // Edges are centred on chip boundaries, so a chip draws the second half of its left edge here
    // and the first half of its right edge below. The two sides meet at 0.5, which keeps the
    // envelope continuous.
    if (s != s_prev) {
        double w = s ? wr : wf;
        double e = edge(u - left, w);
        v = s_prev + (s - s_prev) * e;
    }
    if (s != s_next) {
        double w = s_next ? wr : wf;
        v += (s_next - s) * edge(u - right, w);
    }
    return v;
}

// Calls add(i, u, env, rep) for every sample i of [t0, t0 + len) that a
// reply covers with a nonzero envelope env, u samples after its start.
template <typename F>
void each_reply_sample(const synth_config *cfg, const synth_reply *replies, size_t count,
                       double t0, size_t len, F add)
{
    const double fs = cfg->samplerate;
    const double r = fs * 0.5e-6;
    // Edges wider than a chip would overlap each other; clamp.
    const double wr = std::fmin(cfg->rise_time * fs, r);
    const double wf = std::fmin(cfg->fall_time * fs, r);
    const double t1 = t0 + static_cast<double>(len);
    for (size_t j = 0; j < count; j++) {
        const synth_reply *rep = &replies[j];
        double span = synth_reply_samples(cfg, rep) + wf;
        double a = rep->start - wr;
        // This test also keeps the casts below valid: past it, hi is at least 1 and lo at most
        // len, whereas a reply that ended well before t0 would make hi negative.
        if (a + span <= t0 || a >= t1)
            continue;
        double lo = std::fmax(std::ceil(a) - t0, 0.0);
        double hi = std::fmin(std::ceil(a + span) - t0, static_cast<double>(len));
        for (size_t i = static_cast<size_t>(lo); i < static_cast<size_t>(hi); i++) {
            double u = t0 + static_cast<double>(i) - rep->start;
            double env = level(rep, u, r, wr, wf);
            if (env != 0.0)
                add(i, u, env, rep);
        }
    }
}

} // namespace

synth_config synth_default_config(uint32_t samplerate)
{
    synth_config c{};
    c.samplerate = samplerate ? samplerate : 12000000u;
    c.noise_rms = 0.0;
    c.seed = 1;
    c.rise_time = 50e-9;
    c.fall_time = 100e-9;
    return c;
}

uint32_t synth_samples_per_chip(uint32_t samplerate)
{
    // Integer division drops the fraction: 2 400 000 gives 1, while rendering uses 1.2 samples per
    // chip.
    return samplerate / 2000000u;
}

double synth_reply_samples(const synth_config *cfg, const synth_reply *reply)
{
    // At 12 MHz a 7-byte reply is 128 chips or 768 samples, a 14-byte one 240 chips or 1440
    // samples.
    return static_cast<double>(16 + 16 * reply->len) * cfg->samplerate * 0.5e-6;
}

void synth_render(const synth_config *cfg, const synth_reply *replies, size_t count,
                  uint64_t first, uint16_t *out, size_t n)
{
    const double fs = cfg->samplerate;
    double acc[CHUNK];
    for (size_t base = 0; base < n; base += CHUNK) {
        size_t len = n - base < CHUNK ? n - base : CHUNK;
        for (size_t i = 0; i < len; i++)
            acc[i] = 0.0;
        each_reply_sample(cfg, replies, count, static_cast<double>(first + base), len,
                          [&](size_t i, double u, double env, const synth_reply *rep) {
                              // With zero phase and offset, u = 0, 1, 2, 3 gives cosines of 1, 0,
                              // -1, 0.
                              double w = 2.0 * M_PI * (0.25 + rep->freq_offset / fs);
                              acc[i] += rep->amplitude * env * std::cos(w * u + rep->phase);
                          });
        for (size_t i = 0; i < len; i++) {
            uint64_t idx = first + base + i;
            double v = 2048.0 + acc[i];
            if (cfg->noise_rms > 0.0) {
                double g0, g1;
                // Samples 2k and 2k + 1 share pair k by absolute index, so a call with an odd
                // first correctly begins with g1.
                gauss_pair(cfg->seed, idx >> 1, &g0, &g1);
                v += cfg->noise_rms * ((idx & 1) ? g1 : g0);
            }
            long q = std::lrint(v);
            // The clamp must precede the narrowing cast, which would turn -3 into 65533.
            out[base + i] = static_cast<uint16_t>(q < 0 ? 0 : q > 4095 ? 4095 : q);
        }
    }
}

void synth_render_iq8(const synth_config *cfg, const synth_reply *replies, size_t count,
                      uint64_t first, uint8_t *out, size_t n)
{
    const double fs = cfg->samplerate;
    const double scale = 1.0 / 16.0;
    double acc_i[CHUNK], acc_q[CHUNK];
    for (size_t base = 0; base < n; base += CHUNK) {
        size_t len = n - base < CHUNK ? n - base : CHUNK;
        for (size_t i = 0; i < len; i++)
            acc_i[i] = acc_q[i] = 0.0;
        each_reply_sample(cfg, replies, count, static_cast<double>(first + base), len,
                          [&](size_t i, double u, double env, const synth_reply *rep) {
                              double w = 2.0 * M_PI * rep->freq_offset / fs;
                              double m = rep->amplitude * scale * env;
                              acc_i[i] += m * std::cos(w * u + rep->phase);
                              acc_q[i] += m * std::sin(w * u + rep->phase);
                          });
        for (size_t i = 0; i < len; i++) {
            double vi = 127.5 + acc_i[i], vq = 127.5 + acc_q[i];
            if (cfg->noise_rms > 0.0) {
                double g0, g1;
                // Here one Gaussian pair serves one I/Q pair, so the index is not halved as in
                // synth_render.
                gauss_pair(cfg->seed, first + base + i, &g0, &g1);
                vi += cfg->noise_rms * scale * g0;
                vq += cfg->noise_rms * scale * g1;
            }
            long qi = std::lrint(vi), qq = std::lrint(vq);
            out[2 * (base + i)] = static_cast<uint8_t>(qi < 0 ? 0 : qi > 255 ? 255 : qi);
            out[2 * (base + i) + 1] = static_cast<uint8_t>(qq < 0 ? 0 : qq > 255 ? 255 : qq);
        }
    }
}
