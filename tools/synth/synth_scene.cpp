// Random traffic scenes for the synthesiser.
#include "synth.h"

#include <cmath>
#include <cstdlib>

namespace {

// Builds a random list of replies for a scene: each aircraft gets an address, a level and a
// carrier offset, then replies at random times until the scene is full, and the joined list is
// sorted by start. The random numbers come from one 64-bit state that is passed by pointer and
// advanced by every draw, so equal settings repeat the scene, while adding or moving a draw
// changes what follows. The caller owns the returned list and releases it with free.
struct rng {
    uint64_t s;
};

uint64_t next(rng *g)
{
    uint64_t x = (g->s += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double uniform(rng *g)
{
    // The top 53 bits times 2^-53 give a value from 0 up to but not including 1; the logarithm in
    // synth_random_scene relies on 1 never coming back.
    return static_cast<double>(next(g) >> 11) * (1.0 / 9007199254740992.0);
}

// Mix of downlink formats heard on a busy channel.
uint32_t pick_df(rng *g)
{
    // One draw is held against running totals, so a format's share is the gap to the limit before
    // it: 0.70 fails 0.63 and passes 0.71, giving format 4 with a share of 8 %.
    double u = uniform(g);
    if (u < 0.45)
        return 17;
    if (u < 0.48)
        return 18;
    if (u < 0.63)
        return 11;
    if (u < 0.71)
        return 4;
    if (u < 0.79)
        return 5;
    if (u < 0.87)
        return 20;
    if (u < 0.95)
        return 21;
    return 0;
}

int by_start(const void *a, const void *b)
{
    double x = static_cast<const synth_reply *>(a)->start;
    double y = static_cast<const synth_reply *>(b)->start;
    return (x > y) - (x < y);
}

} // namespace

synth_scene_config synth_default_scene(uint32_t samplerate)
{
    synth_scene_config s{};
    s.samplerate = samplerate ? samplerate : 12000000u;
    s.seed = 1;
    s.aircraft = 50;
    s.duration = 1.0;
    s.snr_min_db = 6.0;
    s.snr_max_db = 40.0;
    s.noise_rms = 25.0;
    s.freq_offset_max = 200e3;
    s.replies_per_second = 20.0;
    return s;
}

size_t synth_random_scene(const synth_scene_config *scene, synth_reply **out)
{
    *out = nullptr;
    double fs = scene->samplerate;
    double total = scene->duration * fs;
    double longest = 240.0 * fs * 0.5e-6;
    if (scene->aircraft == 0 || total <= longest || scene->replies_per_second <= 0.0)
        return 0;
    rng g{scene->seed * 0x2545F4914F6CDD1Dull + 7};
    size_t count = 0, cap = 0;
    synth_reply *list = nullptr;
    for (uint32_t a = 0; a < scene->aircraft; a++) {
        uint32_t address = static_cast<uint32_t>(next(&g) & 0xFFFFFFu);
        if (address == 0)
            address = 0x000001u + a;
        double snr = scene->snr_min_db + (scene->snr_max_db - scene->snr_min_db) * uniform(&g);
        double noise = scene->noise_rms > 0.0 ? scene->noise_rms : 1.0;
        // Amplitude ratio, not power: 20 dB over a noise of 25 gives 250.
        double amp = noise * std::pow(10.0, snr / 20.0);
        double fo = scene->freq_offset_max * (2.0 * uniform(&g) - 1.0);
        synth_aircraft content{};
        if (scene->adsb_content)
            synth_adsb_aircraft(scene, address, &content);
        uint32_t squitters = 0;
        // Poisson arrivals: exponential gaps in seconds.
        double t = 0.0;
        for (;;) {
            // The logarithm's argument is above 0 and at most 1, so the gap is finite and not
            // negative; at 20 replies per second it averages 0.05 s.
            t += -std::log(1.0 - uniform(&g)) / scene->replies_per_second;
            double start = t * fs;
            if (start + longest >= total)
                break;
            if (count == cap) {
                size_t ncap = cap ? cap * 2 : 1024;
                void *p = realloc(list, ncap * sizeof *list);
                if (!p) {
                    free(list);
                    return 0;
                }
                list = static_cast<synth_reply *>(p);
                cap = ncap;
            }
            synth_reply *rep = &list[count++];
            uint32_t df = pick_df(&g);
            rep->len = synth_random_message(rep->msg, df, address, next(&g));
            // Content replaces the message built above but keeps its length and draws nothing from
            // g, so times and levels match those of a scene without content.
            if (scene->adsb_content && df == 17) {
                const uint32_t turn = squitters++ % 3;
                if (turn == 0)
                    synth_identification(rep->msg, address, content.callsign);
                else
                    synth_airborne_position(rep->msg, address, content.lat, content.lon,
                                            content.altitude_ft, turn == 2);
            }
            rep->start = start;
            // Small reply-to-reply level changes (+-1 dB).
            rep->amplitude = amp * std::pow(10.0, (2.0 * uniform(&g) - 1.0) / 20.0);
            rep->phase = 2.0 * M_PI * uniform(&g);
            rep->freq_offset = fo;
        }
    }
    if (count == 0) {
        free(list);
        return 0;
    }
    qsort(list, count, sizeof *list, by_start);
    *out = list;
    return count;
}
