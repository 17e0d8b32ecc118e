// Rectification: raw samples to envelope.
#include "demod_internal.h"
#include "kernels.h"

#include <cstring>

namespace {

// Samples per kernel call of a range: its work values stay in the
// first-level cache instead of passing through block-sized arrays.
constexpr uint32_t PIECE = 1024;
// Samples before a range that determine its first work values.
constexpr uint32_t WARM_UP = 32;

} // namespace

// History: the newest 16 work values and 240r envelope entries move to the
// front before anything of the new block is written.
void rectify_copy_history(adsb_parser *p)
{
    uint32_t n = p->block_samples;
    uint32_t h = 240 * p->samples_per_chip;
    memmove(p->centered, p->centered + n, 16 * sizeof(int32_t));
    memmove(p->power, p->power + n, 16 * sizeof(int32_t));
    memcpy(p->envelope_fill, p->envelope_scan + n, h * sizeof(uint32_t));
    p->fill_shifts = envelope_shifts{p->scan_shifts.block, p->envelope_shift};
}

uint32_t rectify_screen_lead(uint32_t r)
{
    // A position reads the envelope up to 25r entries on; whole words of
    // positions, as each range writes words of its own.
    return (25 * r + 31) / 32 * 32;
}

bool rectify_range_screens(uint32_t r, uint32_t start, uint32_t len)
{
    return start >= WARM_UP + rectify_screen_lead(r) && len >= PIECE &&
           len >= rectify_screen_lead(r) && start % 32 == 0;
}

namespace {

// Screens positions [from, to) into bits (bit q % 32 of word q / 32), with
// e holding the envelope from entry base on; from is a multiple of 32.
void screen_positions(const adsb_parser *p, const demod_kernels *k, const uint32_t *e,
                      uint32_t base, uint32_t from, uint32_t to, uint32_t *bits)
{
    const uint32_t ri = demod_rate_index(p->samples_per_chip);
    const uint32_t pf = p->preamble_filter;
    for (uint32_t at = from; at < to; at += SCREEN_RUN) {
        uint32_t count = to - at < SCREEN_RUN ? to - at : SCREEN_RUN;
        k->screen[ri](e + (at - base), count, pf, pf >= 60, p->df_accept_mask, bits + at / 32);
    }
}

} // namespace

void rectify_range_screened(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len,
                            bool screen)
{
    const uint32_t n = p->block_samples;
    const uint32_t r = p->samples_per_chip;
    const uint32_t h = 240 * r;
    const uint32_t reach = 25 * r;
    const uint32_t lead = rectify_screen_lead(r);
    constexpr uint32_t MAX_LEAD = (25 * 12 + 31) / 32 * 32;
    auto kernel = k->rectify[demod_rate_index(r)];
    // The kernels carry the taps of their rate as constants, the same as
    // p->bpf and p->lpf; some take the band-pass taps from p->bpf instead.
    auto run = [&](const uint16_t *s, int32_t *c, int32_t *w, uint32_t *e, uint32_t count) {
        kernel(s, c, w, e, count, p->bpf, p->bpf_shift, p->power_shift, p->envelope_shift);
    };
    alignas(32) int32_t centered[16 + PIECE];
    alignas(32) int32_t power[16 + PIECE];
    // The envelope of the lead positions of a range after the first, and
    // the window they read: the entries before start are the previous
    // range's, which that range may be writing now.
    alignas(32) uint32_t before[WARM_UP + MAX_LEAD + 25 * 12 + 1];
    const uint32_t early = start != 0 && screen ? lead : 0;
    if (start == 0) {
        memcpy(centered, p->centered, 16 * sizeof(int32_t));
        memcpy(power, p->power, 16 * sizeof(int32_t));
    } else {
        // The work values just before start are those of the samples
        // before it; the envelope of the warm-up is not kept.
        static_assert(WARM_UP + MAX_LEAD <= PIECE && WARM_UP >= 16 + 6);
        uint32_t warm = WARM_UP + early;
        memset(centered, 0, 16 * sizeof(int32_t));
        memset(power, 0, 16 * sizeof(int32_t));
        run(p->samples + start - warm, centered, power, before, warm);
        memmove(centered, centered + warm, 16 * sizeof(int32_t));
        memmove(power, power + warm, 16 * sizeof(int32_t));
    }
    uint32_t *env = p->envelope_fill;
    // Positions screened so far, and where this range's positions end.
    uint32_t done = start == 0 ? 0 : h + start;
    // Positions end at n: the block's last 215r entries are read only as
    // the next block's history.
    uint32_t last = start + len == n ? n : h + start + len - lead;
    last = last < n ? last : n;
    for (uint32_t a = 0; a < len; a += PIECE) {
        uint32_t count = len - a < PIECE ? len - a : PIECE;
        run(p->samples + start + a, centered, power, env + h + start + a, count);
        memmove(centered, centered + count, 16 * sizeof(int32_t));
        memmove(power, power + count, 16 * sizeof(int32_t));
        if (!screen)
            continue;
        if (a == 0 && early != 0) {
            // Lead positions from the warm-up's envelope and this piece's.
            memcpy(before + WARM_UP + early, env + h + start, (reach + 1) * sizeof(uint32_t));
            uint32_t from = h + start - early;
            uint32_t to = h + start < n ? h + start : n;
            if (from < to)
                screen_positions(p, k, before + WARM_UP, from, from, to, p->screen_fill);
        }
        uint32_t written = h + start + a + count;
        uint32_t upto = (written - reach) / 32 * 32;
        if (upto > last || start + a + count == n)
            upto = last;
        if (upto > done) {
            screen_positions(p, k, env, 0, done, upto, p->screen_fill);
            done = upto;
        }
    }
    if (start + len == n) {
        memcpy(p->centered + n, centered, 16 * sizeof(int32_t));
        memcpy(p->power + n, power, 16 * sizeof(int32_t));
    }
}

void rectify_range_with(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len)
{
    rectify_range_screened(p, k, start, len, false);
}

uint32_t rectify_range_start(uint32_t n, uint32_t ranges, uint32_t i)
{
    // Ranges of whole pieces; short blocks are one range, as a range after
    // the first needs WARM_UP samples before it.
    if (n < ranges * PIECE)
        return i == 0 ? 0 : n;
    uint32_t pieces = (n + PIECE - 1) / PIECE;
    uint32_t at = static_cast<uint32_t>(uint64_t{pieces} * i / ranges) * PIECE;
    return at < n ? at : n;
}

void rectify_with(adsb_parser *p, const demod_kernels *k)
{
    rectify_copy_history(p);
    if (p->block_samples != 0)
        rectify_range_with(p, k, 0, p->block_samples);
}

void rectify_task(void *arg)
{
    rectify_with(static_cast<adsb_parser *>(arg), demod_active_kernels());
}

// The rule as written, one sample at a time.
void rectify_reference(adsb_parser *p)
{
    rectify_copy_history(p);
    uint32_t n = p->block_samples;
    uint32_t h = 240 * p->samples_per_chip;
    const int32_t *b = p->bpf;
    const int32_t *l = p->lpf;
    for (uint32_t i = 0; i < n; i++)
        p->centered[16 + i] = static_cast<int32_t>(static_cast<uint32_t>(p->samples[i]) - 2048u);
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *c = p->centered;
        int32_t s = b[0] * c[i] + b[1] * c[i + 2] + b[2] * c[i + 4] + b[3] * c[i + 6];
        s >>= p->bpf_shift;
        // Square in unsigned arithmetic: for valid input below 2^31 either
        // way; for corrupt input it wraps instead of overflowing.
        int32_t sq = static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(s));
        p->power[16 + i] = sq >> p->power_shift;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = 0;
        for (int t = 0; t < 4; t++)
            s += static_cast<uint32_t>(l[t]) * static_cast<uint32_t>(p->power[i + t]);
        p->envelope_fill[h + i] = s >> p->envelope_shift;
    }
}
