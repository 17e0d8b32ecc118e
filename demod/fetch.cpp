// Preamble search of one slice, bit extraction and candidate parity.
#include "demod_internal.h"
#include "kernels.h"

#include "parity.h"
#include "syndrome_bytes.h"

#include <cstddef>

namespace {

// A run with at least this many words of 32 positions that hold a passing
// position takes its message bits from one pass of bit decisions over the
// run (one comparison per envelope value) instead of comparing envelope
// pairs per group of lanes.
constexpr uint32_t DENSE_RUN = 4;

uint32_t pulse_level(const uint32_t *e, uint32_t r)
{
    uint32_t m = e[0];
    m = e[2 * r] < m ? e[2 * r] : m;
    m = e[7 * r] < m ? e[7 * r] : m;
    m = e[9 * r] < m ? e[9 * r] : m;
    return m;
}

uint32_t quiet_sum(const uint32_t *e, uint32_t r)
{
    return e[5 * r] + e[6 * r] + e[12 * r] + e[13 * r] + e[14 * r] + e[15 * r];
}

// Steps 5 and 6 of the search: format set, then the stricter test for the
// formats that are confirmed only by the whitelist.
bool format_passes(const adsb_parser *p, const uint32_t *e, uint32_t r, uint32_t df)
{
    if (!((p->df_accept_mask >> df) & 1u))
        return false;
    uint32_t npf = p->non_crc_preamble_filter;
    if (npf && !((DF_CORRECTABLE >> df) & 1u))
        return quiet_sum(e, r) < npf * pulse_level(e, r);
    return true;
}

// The five format bits at a position.
template <uint32_t R>
uint32_t read_df(const uint32_t *e)
{
    uint32_t df = 0;
    for (uint32_t k = 0; k < 5; k++)
        df = (df << 1) | static_cast<uint32_t>(e[16 * R + 2 * R * k + R] < e[16 * R + 2 * R * k]);
    return df;
}

candidate *next_record(fetch_task *task, const uint32_t *e, uint32_t position)
{
    candidate *c = &task->candidates[task->candidate_count];
    c->position = position;
    c->envelope = e;
    return c;
}

// Appends the candidates of one group of lanes at out; returns the new end.
// (The count lives in a local pointer: the task record shares a cache line
// with other slices' records, and byte stores could alias it.)
template <uint32_t R>
candidate *emit_group(const adsb_parser *p, candidate *out, const uint32_t *env, uint32_t base,
                      uint32_t lanes, const uint32_t (*bytes)[EXTRACT_LANES], bool format_checked)
{
    while (lanes) {
        uint32_t j = static_cast<uint32_t>(__builtin_ctz(lanes));
        lanes &= lanes - 1;
        uint32_t pos = base + j;
        uint32_t df = bytes[0][j] >> 3;
        if (!format_checked && !format_passes(p, env + pos, R, df))
            continue;
        candidate *c = out++;
        c->position = pos;
        c->envelope = env + pos;
        uint32_t len = (df >= 16 || df == 1) ? 14 : 7;
        for (uint32_t b = 0; b < len; b++)
            c->msg[b] = static_cast<uint8_t>(bytes[b][j]);
        c->syndrome = candidate_syndrome_bytes(c->msg, df);
    }
    return out;
}

// The same for records extracted from bit decisions. (A form without
// branches, every record written and kept or not, measured slower: g++
// spills the fifteen table values it then needs.)
template <uint32_t R>
candidate *emit_decided(const adsb_parser *p, candidate *out, const uint32_t *env, uint32_t base,
                        uint32_t lanes, const uint8_t (*records)[16], bool format_checked)
{
    static_assert(offsetof(candidate, msg) == 0 && offsetof(candidate, syndrome) >= 16);
    while (lanes) {
        uint32_t j = static_cast<uint32_t>(__builtin_ctz(lanes));
        lanes &= lanes - 1;
        uint32_t pos = base + j;
        const uint8_t *m = records[j];
        uint32_t df = m[0] >> 3;
        if (!format_checked && !format_passes(p, env + pos, R, df))
            continue;
        candidate *c = out++;
        // The 14 message bytes and the two padding bytes after them.
        __builtin_memcpy(reinterpret_cast<uint8_t *>(c), m, 16);
        c->position = pos;
        c->envelope = env + pos;
        c->syndrome = candidate_syndrome_bytes(m, df);
    }
    return out;
}

template <uint32_t R>
void search_slice(fetch_task *task, const demod_kernels *k)
{
    const adsb_parser *p = task->parser;
    const uint32_t *env = p->envelope_scan;
    const uint32_t pf = p->preamble_filter;
    const uint32_t df17 = pf >= 60;
    const uint32_t ri = R == 6 ? 0 : R == 10 ? 1 : 2;
    auto screen = k->screen[ri];
    auto extract = k->extract[ri];
    auto decide = k->decide[ri];
    auto extract_decided = k->extract_decided[ri];
    if (pf == 0)
        return; // q < 0 never holds
    static_assert(SCREEN_RUN % 32 == 0 && 32 % EXTRACT_LANES == 0 && DECIDED_LANES == 32);
    uint32_t bits[SCREEN_RUN / 32];
    uint32_t bytes[14][EXTRACT_LANES];
    // Decisions from the first half of bit 0 of the run's first position to
    // the second half of bit 111 of its last lane.
    constexpr uint32_t DECISION_SPAN = 2 * R * 111;
    uint8_t decided[SCREEN_RUN + DECISION_SPAN];
    alignas(32) uint8_t records[DECIDED_LANES][16];
    const uint32_t end = task->slice_start + task->slice_len;
    candidate *out = task->candidates + task->candidate_count;
    for (uint32_t run = task->slice_start; run < end; run += SCREEN_RUN) {
        uint32_t count = end - run < SCREEN_RUN ? end - run : SCREEN_RUN;
        screen(env + run, count, pf, df17, bits);
        uint32_t words = (count + 31) / 32;
        // Below pf 60 few positions pass: test their format before
        // extracting bits. At pf 60 and above most do, and the format is
        // read from the extracted bytes.
        if (!df17) {
            for (uint32_t w = 0; w < words; w++) {
                for (uint32_t m = bits[w]; m; m &= m - 1) {
                    uint32_t j = 32 * w + static_cast<uint32_t>(__builtin_ctz(m));
                    const uint32_t *e = env + run + j;
                    if (!format_passes(p, e, R, read_df<R>(e)))
                        bits[w] &= ~(1u << (j & 31));
                }
            }
        }
        uint32_t busy = 0;
        for (uint32_t w = 0; w < words; w++)
            busy += bits[w] != 0;
        if (busy >= DENSE_RUN) {
            decide(env + run + 16 * R, 32 * words + DECISION_SPAN, decided);
            for (uint32_t w = 0; w < words; w++) {
                if (!bits[w])
                    continue;
                extract_decided(decided + 32 * w, records);
                out = emit_decided<R>(p, out, env, run + 32 * w, bits[w], records, !df17);
            }
            continue;
        }
        for (uint32_t w = 0; w < words; w++) {
            for (uint32_t g = 0; g < 32; g += EXTRACT_LANES) {
                uint32_t lanes = (bits[w] >> g) & ((1u << EXTRACT_LANES) - 1);
                if (!lanes)
                    continue;
                uint32_t base = run + 32 * w + g;
                extract(env + base, bytes);
                out = emit_group<R>(p, out, env, base, lanes, bytes, !df17);
            }
        }
    }
    task->candidate_count = static_cast<uint32_t>(out - task->candidates);
}

template <uint32_t R>
void fetch_data_rule(fetch_task *task, const uint32_t *e, uint32_t position, uint32_t df)
{
    candidate *c = next_record(task, e, position);
    auto bit = [e](uint32_t k) -> uint32_t {
        return e[16 * R + 2 * R * k + R] < e[16 * R + 2 * R * k];
    };
    c->msg[0] = static_cast<uint8_t>((df << 3) | (bit(5) << 2) | (bit(6) << 1) | bit(7));
    uint32_t len = (df >= 16 || df == 1) ? 14 : 7;
    for (uint32_t b = 1; b < len; b++) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 8; k++)
            v = (v << 1) | bit(8 * b + k);
        c->msg[b] = static_cast<uint8_t>(v);
    }
    c->syndrome = candidate_syndrome(c->msg, df);
    task->candidate_count++;
}

template <uint32_t R>
void search_reference(fetch_task *task)
{
    const adsb_parser *p = task->parser;
    const uint32_t pf = p->preamble_filter;
    for (uint32_t pos = task->slice_start; pos < task->slice_start + task->slice_len; pos++) {
        const uint32_t *e = p->envelope_scan + pos;
        uint32_t m = pulse_level(e, R);
        uint32_t q = quiet_sum(e, R);
        uint32_t df = read_df<R>(e);
        bool pass = q < pf * m || (pf >= 60 && df == 17);
        if (pass && format_passes(p, e, R, df))
            fetch_data_rule<R>(task, e, pos, df);
    }
}

} // namespace

uint32_t candidate_syndrome(const uint8_t *msg, uint32_t df)
{
    uint32_t data = df >= 16 ? 11 : 4;
    uint32_t c = crc_lut[msg[0]] & 0xFFFFFFu;
    for (uint32_t b = 1; b < data; b++)
        c = crc_update(c, msg[b]);
    uint32_t parity = (static_cast<uint32_t>(msg[data]) << 16) |
                      (static_cast<uint32_t>(msg[data + 1]) << 8) | msg[data + 2];
    return c ^ parity;
}

void fetch_task_with(fetch_task *task, const demod_kernels *k)
{
    switch (task->parser->samples_per_chip) {
    case 6: search_slice<6>(task, k); break;
    case 10: search_slice<10>(task, k); break;
    case 12: search_slice<12>(task, k); break;
    default: break;
    }
}

void fetch_samples_6(fetch_task *task)
{
    search_slice<6>(task, demod_active_kernels());
}

void fetch_samples_10(fetch_task *task)
{
    search_slice<10>(task, demod_active_kernels());
}

void fetch_samples_12(fetch_task *task)
{
    search_slice<12>(task, demod_active_kernels());
}

void fetch_task_process(void *arg)
{
    fetch_task_with(static_cast<fetch_task *>(arg), demod_active_kernels());
}

void fetch_task_reference(fetch_task *task)
{
    switch (task->parser->samples_per_chip) {
    case 6: search_reference<6>(task); break;
    case 10: search_reference<10>(task); break;
    case 12: search_reference<12>(task); break;
    default: break;
    }
}

void fetch_data_reference(fetch_task *task, const uint32_t *e, uint32_t position, uint32_t df)
{
    switch (task->parser->samples_per_chip) {
    case 6: fetch_data_rule<6>(task, e, position, df); break;
    case 10: fetch_data_rule<10>(task, e, position, df); break;
    case 12: fetch_data_rule<12>(task, e, position, df); break;
    default: break;
    }
}
