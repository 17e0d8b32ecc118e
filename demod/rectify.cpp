// Rectification: raw samples to envelope.
#include "demod_internal.h"
#include "kernels.h"

#include <cstring>

namespace {

constexpr uint32_t PIECE = RECTIFY_PIECE;
// Samples before a range that determine its first work values.
constexpr uint32_t WARM_UP = RECTIFY_WARM_UP;

} // namespace

// History: the newest 16 work values and 240r envelope entries move to the
// front before anything of the new block is written.
void rectify_copy_history(adsb_parser *p)
{
    rectify_carry_work_values(p);
    rectify_copy_envelope_history(p);
}

void rectify_carry_work_values(adsb_parser *p)
{
    uint32_t n = p->block_samples;
    memmove(p->centered, p->centered + n, 16 * sizeof(int32_t));
    memmove(p->power, p->power + n, 16 * sizeof(int32_t));
    p->fill_shifts = envelope_shifts{p->scan_shifts.block, p->envelope_shift};
}

void rectify_copy_envelope_history(adsb_parser *p)
{
    uint32_t h = 240 * p->samples_per_chip;
    memcpy(p->envelope_fill, p->envelope_scan + p->block_samples, h * sizeof(uint32_t));
}

uint32_t rectify_screen_lead(uint32_t r)
{
    // A position reads the envelope up to 25r entries on; whole words of
    // positions, as each range writes words of its own.
    return (25 * r + 31) / 32 * 32;
}

namespace {

// Entries one group of 32 rows of bit decisions reads, from its first.
constexpr uint32_t group_span(uint32_t r)
{
    return 63 * r + decision_stride(r);
}

// Entries before a range's first that it computes again: the windows of
// its lead positions and of the decision groups that start before it.
constexpr uint32_t range_lead(uint32_t r)
{
    return (group_span(r) + 31) / 32 * 32;
}

constexpr uint32_t MAX_LEAD = range_lead(12);
constexpr uint32_t MAX_SPAN = group_span(12);
static_assert(MAX_LEAD >= range_lead(6) && MAX_LEAD >= range_lead(10) &&
              MAX_SPAN >= group_span(6) && MAX_SPAN >= group_span(10));
static_assert(WARM_UP + MAX_LEAD <= PIECE && MAX_SPAN <= PIECE && WARM_UP >= 16 + 6);

} // namespace

bool rectify_range_screens(uint32_t r, uint32_t start, uint32_t len)
{
    return start >= WARM_UP + range_lead(r) && len >= PIECE && start % 32 == 0;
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

// A slice's decision groups as the search lays them out, and the next one
// this range makes.
struct slice_groups {
    uint32_t row0, rows, next;
    uint32_t *words;
};

// One past the last entry group g of the slice reads.
uint32_t group_end(const slice_groups &s, uint32_t g, uint32_t r)
{
    uint32_t last_row = 32 * g + 32 < s.rows ? 32 * g + 31 : s.rows - 1;
    return s.row0 + 2 * r * last_row + decision_stride(r) + r;
}

} // namespace

void rectify_range_screened(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len,
                            bool screen, fetch_task *slices, uint32_t slice_count)
{
    const uint32_t n = p->block_samples;
    const uint32_t r = p->samples_per_chip;
    const uint32_t ri = demod_rate_index(r);
    const uint32_t h = 240 * r;
    const uint32_t reach = 25 * r;
    const uint32_t lead = rectify_screen_lead(r);
    const uint32_t x0 = h + start; // first entry of the range
    const bool final_range = start + len == n;
    auto kernel = k->rectify[ri];
    // The kernels carry the taps of their rate as constants, the same as
    // p->bpf and p->lpf; some take the band-pass taps from p->bpf instead.
    auto run = [&](const uint16_t *s, int32_t *c, int32_t *w, uint32_t *e, uint32_t count) {
        kernel(s, c, w, e, count, p->bpf, p->bpf_shift, p->power_shift, p->envelope_shift);
    };
    alignas(32) int32_t centered[16 + PIECE];
    alignas(32) int32_t power[16 + PIECE];
    // For a range after the first: the envelope of the entries before it,
    // then of its own first ones, for the windows that start before it; the
    // previous range may be writing those entries now.
    alignas(32) uint32_t before[WARM_UP + MAX_LEAD + MAX_SPAN];
    const uint32_t early = start != 0 && screen ? range_lead(r) : 0;
    if (start == 0) {
        memcpy(centered, p->centered, 16 * sizeof(int32_t));
        memcpy(power, p->power, 16 * sizeof(int32_t));
    } else {
        // The work values just before start are those of the samples
        // before it; the envelope of the warm-up is not kept.
        uint32_t warm = WARM_UP + early;
        memset(centered, 0, 16 * sizeof(int32_t));
        memset(power, 0, 16 * sizeof(int32_t));
        run(p->samples + start - warm, centered, power, before, warm);
        memmove(centered, centered + warm, 16 * sizeof(int32_t));
        memmove(power, power + warm, 16 * sizeof(int32_t));
    }
    const uint32_t *window = before + WARM_UP; // entry x0 - early on
    uint32_t *env = p->envelope_fill;
    // Positions screened so far, and where this range's positions end.
    uint32_t done = start == 0 ? 0 : x0;
    // Positions end at n: the block's last 215r entries are read only as
    // the next block's history.
    uint32_t last = final_range ? n : x0 + len - lead;
    last = last < n ? last : n;
    // Decision groups go to the range holding the last entry they read
    // (the last range also takes those that read into the padding).
    constexpr uint32_t MAX_SLICES = 16;
    slice_groups groups[MAX_SLICES];
    if (!screen || slice_count > MAX_SLICES)
        slice_count = 0;
    for (uint32_t i = 0; i < slice_count; i++) {
        slice_groups &g = groups[i];
        fetch_decision_rows(slices[i].slice_start, slices[i].slice_len, r, &g.row0, &g.rows);
        g.words = slices[i].decisions;
        g.next = 0;
        while (start != 0 && 32 * g.next < g.rows && group_end(g, g.next, r) <= x0)
            g.next++;
    }
    const uint32_t S = decision_stride(r);
    uint32_t open = 0; // the slices before it have made all their groups
    for (uint32_t a = 0; a < len; a += PIECE) {
        uint32_t count = len - a < PIECE ? len - a : PIECE;
        run(p->samples + start + a, centered, power, env + x0 + a, count);
        memmove(centered, centered + count, 16 * sizeof(int32_t));
        memmove(power, power + count, 16 * sizeof(int32_t));
        if (!screen)
            continue;
        if (a == 0 && early != 0) {
            // Lead positions from the warm-up's envelope and this piece's.
            memcpy(before + WARM_UP + early, env + x0, group_span(r) * sizeof(uint32_t));
            uint32_t from = x0 - lead;
            uint32_t to = x0 < n ? x0 : n;
            if (from < to)
                screen_positions(p, k, window, x0 - early, from, to, p->screen_fill);
        }
        uint32_t written = x0 + a + count;
        uint32_t upto = (written - reach) / 32 * 32;
        if (upto > last || start + a + count == n)
            upto = last;
        if (upto > done) {
            screen_positions(p, k, env, 0, done, upto, p->screen_fill);
            done = upto;
        }
        const bool all = final_range && a + count == len;
        while (open < slice_count && 32 * groups[open].next >= groups[open].rows)
            open++;
        for (uint32_t i = open; i < slice_count; i++) {
            slice_groups &g = groups[i];
            // The slices after one whose first group is not due start
            // later still.
            if (!all && group_end(g, 0, r) > written)
                break;
            for (; 32 * g.next < g.rows; g.next++) {
                uint32_t end = group_end(g, g.next, r);
                if (end > written && !all)
                    break;
                uint32_t first = g.row0 + 2 * r * 32 * g.next;
                uint32_t rows = g.rows - 32 * g.next < 32 ? g.rows - 32 * g.next : 32;
                const uint32_t *e = first < x0 && start != 0 ? window + (first - (x0 - early))
                                                             : env + first;
                k->decide_bits[ri](e, rows, g.words + S * g.next);
            }
        }
    }
    if (final_range) {
        memcpy(p->centered + n, centered, 16 * sizeof(int32_t));
        memcpy(p->power + n, power, 16 * sizeof(int32_t));
    }
}

void rectify_range_with(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len)
{
    rectify_range_screened(p, k, start, len, false, nullptr, 0);
}

void rectify_history_from(adsb_parser *p, const demod_kernels *k, const uint16_t *before)
{
    const uint32_t h = 240 * p->samples_per_chip;
    auto kernel = k->rectify[demod_rate_index(p->samples_per_chip)];
    auto run = [&](const uint16_t *s, int32_t *c, int32_t *w, uint32_t *e, uint32_t count) {
        kernel(s, c, w, e, count, p->bpf, p->bpf_shift, p->power_shift, p->envelope_shift);
    };
    // The warm-up starts from silence: only the first 16 work values count.
    alignas(32) int32_t centered[16 + PIECE];
    alignas(32) int32_t power[16 + PIECE];
    alignas(32) uint32_t warm[WARM_UP];
    memset(centered, 0, 16 * sizeof(int32_t));
    memset(power, 0, 16 * sizeof(int32_t));
    run(before, centered, power, warm, WARM_UP);
    memmove(centered, centered + WARM_UP, 16 * sizeof(int32_t));
    memmove(power, power + WARM_UP, 16 * sizeof(int32_t));
    for (uint32_t a = 0; a < h; a += PIECE) {
        uint32_t count = h - a < PIECE ? h - a : PIECE;
        run(before + WARM_UP + a, centered, power, p->envelope_fill + a, count);
        memmove(centered, centered + count, 16 * sizeof(int32_t));
        memmove(power, power + count, 16 * sizeof(int32_t));
    }
    memcpy(p->centered, centered, 16 * sizeof(int32_t));
    memcpy(p->power, power, 16 * sizeof(int32_t));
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
