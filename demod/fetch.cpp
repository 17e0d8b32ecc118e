// Preamble search of one slice, bit extraction and candidate parity.
#include "demod_internal.h"
#include "kernels.h"

#include "parity.h"
#include "delivery.h"
#include "validate.h"
#include "validate_screen.h"
#include "syndrome_bytes.h"

#include <cstddef>

namespace {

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

// Index of the first decision row of a slice: the row holding bit 0 of its
// first position, on the grid of 2r.
template <uint32_t R>
uint32_t first_row_start(uint32_t slice_start)
{
    uint32_t t = slice_start + 16 * R;
    return t - t % (2 * R);
}

// Rows of decisions a slice needs: up to bit 111 of its last position.
template <uint32_t R>
uint32_t slice_rows(uint32_t slice_start, uint32_t slice_len)
{
    uint32_t last = slice_start + slice_len - 1 + 16 * R + 2 * R * 111;
    return (last - first_row_start<R>(slice_start)) / (2 * R) + 1;
}

// Row and phase, from the phase of a word's first position, of the
// position t on (t < 2r + 64): a candidate's decision words take a
// division by 2r once per word of 64 positions and a look-up each.
template <uint32_t R>
struct phase_steps {
    uint8_t row[2 * R + 64];
    uint8_t phase[2 * R + 64];
    constexpr phase_steps() : row(), phase()
    {
        for (uint32_t t = 0; t < 2 * R + 64; t++) {
            row[t] = static_cast<uint8_t>(t / (2 * R));
            phase[t] = static_cast<uint8_t>(t % (2 * R));
        }
    }
};
template <uint32_t R>
inline constexpr phase_steps<R> PHASE_STEPS{};

// The 112 message bits, most significant first: bits 0 to 63 in hi, 64 to
// 111 at the top of lo. The shift right in two steps is defined for s = 0
// as well, so no test of s.
template <uint32_t R>
inline void message_bits(const uint32_t *w, uint32_t s, uint64_t *hi, uint64_t *lo)
{
    constexpr uint32_t S = decision_stride(R);
    uint64_t a = (static_cast<uint64_t>(w[0]) << 32) | w[S];
    uint64_t b = (static_cast<uint64_t>(w[2 * S]) << 32) | w[3 * S];
    uint64_t c = static_cast<uint64_t>(w[4 * S]) << 32;
    *hi = (a << s) | ((b >> 1) >> (63 - s));
    *lo = (b << s) | ((c >> 1) >> (63 - s));
}

// What the screen of a slice reads, in locals: the stores into the
// records could alias the task and the parser, which other threads write
// next to.
struct screen_state {
    const adsb_parser *p;
    const whitelist_snapshot *snap;
    screen_params sp;
    uint32_t *checks;
    uint32_t *miss_address;
    signal_sums_fn sums;
};

screen_state screen_state_of(const fetch_task *task)
{
    const adsb_parser *p = task->parser;
    const whitelist_snapshot *snap = p->snapshot_search;
    return {p, snap, snap ? screen_params_of(p, snap) : screen_params{}, task->checks,
            task->miss_address, p->signal_sums};
}

// What the decoder needs of candidate c, to be kept at index kept of the
// task's candidates: false when it is rejected whatever the whitelist
// holds. Lists it for a check or notes the address its rejection rests on,
// and measures the undamaged replies with the address in the clear (what
// the decoder delivers most) here, in parallel and while the envelope is
// still in the cache, instead of on its one thread. The record may be c.
// The record's format df, bits 8 to 31 aa and syndrome s come in
// registers, so that nothing here waits for the stores into it; for DF 1,
// long_syndrome is its syndrome as a 112-bit message.
inline bool screen_record(const screen_state &st, const candidate *c, uint32_t df, uint32_t aa,
                          uint32_t s, uint32_t long_syndrome, uint32_t kept, candidate *out,
                          uint32_t *checks)
{
    if (st.snap) {
        screen_result r;
        if (!screen_noise(st.sp, df, aa, s, long_syndrome, &st.miss_address[kept], &r))
            r = validate_screen_rule(st.p, c, st.snap, &st.miss_address[kept]);
        if (r == SCREEN_REJECT)
            return false;
        if (r == SCREEN_CHECK)
            st.checks[(*checks)++] = kept;
    } else if (!validate_may_deliver(st.p, c)) {
        return false;
    }
    if (out != c)
        *out = *c;
    if (s == 0 && ((DF_PLAIN_PARITY >> df) & 1u)) {
        const adsb_parser *p = st.p;
        out->measured_len = df < 16 ? 7 : 14;
        measure_signal_with(p, st.sums, p->scan_shifts, out->envelope, out->position,
                            out->measured_len, &out->level, &out->noise);
    }
    return true;
}

// Syndromes from the bits in registers; CLMUL by carry-less multiplies
// (only inlined into functions built for them).
template <bool CLMUL>
[[gnu::always_inline]] inline uint32_t long_syndrome(uint64_t hi, uint64_t lo)
{
#if defined(__x86_64__)
    if constexpr (CLMUL)
        return syndrome_long_clmul(hi, lo);
#endif
    return syndrome_long_bits(hi, lo);
}

template <bool CLMUL>
[[gnu::always_inline]] inline uint32_t short_syndrome(uint64_t hi)
{
#if defined(__x86_64__)
    if constexpr (CLMUL)
        return syndrome_short_clmul(hi);
#endif
    return syndrome_short_bits(hi);
}

void screen_done(fetch_task *task, uint32_t checks)
{
    const whitelist_snapshot *snap = task->parser->snapshot_search;
    task->check_count = checks;
    task->screened = snap != nullptr;
    if (snap)
        task->snapshot_insertions = snap->insertions;
}

// SCREEN: keeps only what screen_record keeps, as fetch_drop_rejected
// would after the search, while each record is still at hand. Inlined
// into each caller, so that the CLMUL copies get their target.
template <uint32_t R, bool SCREEN, bool CLMUL>
[[gnu::always_inline]] inline void search_slice(fetch_task *task, const demod_kernels *k)
{
    const adsb_parser *p = task->parser;
    const uint32_t *env = p->envelope_scan;
    const uint32_t pf = p->preamble_filter;
    const uint32_t df17 = pf >= 60;
    const uint32_t ri = R == 6 ? 0 : R == 10 ? 1 : 2;
    if (pf == 0 || task->slice_len == 0)
        return; // q < 0 never holds
    static_assert(SCREEN_RUN % 32 == 0);
    // Every decision the slice's positions read, once, before the screen:
    // each candidate's bits are then a few shifts of five words.
    const uint32_t row0 = first_row_start<R>(task->slice_start);
    if (p->scan_screen.decided == 0 || p->scan_screen.kernels != k)
        k->decide_bits[ri](env + row0, slice_rows<R>(task->slice_start, task->slice_len),
                           task->decisions);
    const uint32_t *words = task->decisions;
    uint32_t bits[SCREEN_RUN / 32] = {};
    // The rectifier screened the block with these settings already.
    const bool screened = p->scan_screen.pf == pf && p->scan_screen.kernels == k &&
                          p->scan_screen.accept == p->df_accept_mask;
    const uint32_t accept = p->df_accept_mask;
    const uint32_t npf = p->non_crc_preamble_filter;
    const uint32_t end = task->slice_start + task->slice_len;
    candidate *const base = task->candidates;
    // Records kept: the index of the next, and of its address.
    uint32_t kept = task->candidate_count;
    uint32_t checks = SCREEN ? task->check_count : 0;
    const screen_state st = screen_state_of(task);
    // Without a snapshot every record takes screen_record's rule: the walk's
    // turn, so that one test of the turns decides.
    uint8_t turns[32];
    for (uint32_t df = 0; df < 32; df++)
        turns[df] = st.snap ? st.sp.turns[df] : uint8_t{TURN_WALK};
    static_assert(offsetof(candidate, msg) == 0 && offsetof(candidate, syndrome) >= 16);
    for (uint32_t run = task->slice_start; run < end;) {
        // Screen words by pairs (64 positions a step), the position at bit
        // 0 of the first, and the masks of the first and the last pair.
        const uint32_t *src;
        uint32_t at, pairs;
        uint64_t first_mask = ~0ull, last_mask;
        if (screened) {
            // The buffer's words in place, on its grid, the whole slice at
            // once: the slice's ends masked rather than a shifted copy. The
            // buffer's words reach one past its last position, so the last
            // pair is in it.
            src = p->screen_scan + run / 64 * 2;
            at = run - run % 64;
            pairs = (end - at + 63) / 64;
            first_mask = ~0ull << (run % 64);
            last_mask = ~0ull >> ((64 - end % 64) % 64);
            run = end;
        } else {
            uint32_t count = end - run < SCREEN_RUN ? end - run : SCREEN_RUN;
            k->screen[ri](env + run, count, pf, df17, accept, bits);
            src = bits;
            at = run;
            pairs = (count + 63) / 64;
            // An odd word count leaves the pair's second word from before.
            last_mask = ~0ull >> ((64 - count % 64) % 64);
            run += count;
        }
        for (uint32_t w = 0; w < pairs; w++) {
            uint64_t word;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            __builtin_memcpy(&word, src + 2 * w, sizeof word); // one load
#else
            word = src[2 * w] | static_cast<uint64_t>(src[2 * w + 1]) << 32;
#endif
            if (w == 0)
                word &= first_mask;
            if (w + 1 == pairs)
                word &= last_mask;
            if (word == 0)
                continue; // most at the lower filters
            // Row and phase of the word's first position, which may lie
            // before the slice's first row (its bits are masked): counted
            // from ahead by whole rows, the row wraps back in unsigned
            // arithmetic where it is used.
            constexpr uint32_t AHEAD = 64 / (2 * R) + 1;
            const uint32_t d0 = at + 64 * w + 16 * R + 2 * R * AHEAD - row0;
            const uint32_t i0 = d0 / (2 * R) - AHEAD, j0 = d0 % (2 * R);
            for (uint64_t m = word; m; m &= m - 1) {
                const uint32_t b = static_cast<uint32_t>(__builtin_ctzll(m));
                const uint32_t pos = at + 64 * w + b;
                const uint32_t i = i0 + PHASE_STEPS<R>.row[j0 + b];
                const uint32_t s = i % 32;
                const uint32_t *pw =
                    words + i / 32 * decision_stride(R) + PHASE_STEPS<R>.phase[j0 + b];
                // The format from the first two words alone (s < 32), as
                // most positions fail its test; the other bits after it.
                const uint64_t first =
                    (static_cast<uint64_t>(pw[0]) << 32) | pw[decision_stride(R)];
                const uint32_t df = static_cast<uint32_t>((first << s) >> 59);
                // (Writing every record and keeping it or not, without the
                // branch, measured slower even where half the positions
                // fail here.)
                if (!((accept >> df) & 1u))
                    continue;
                if (npf && !((DF_CORRECTABLE >> df) & 1u) &&
                    !(quiet_sum(env + pos, R) < npf * pulse_level(env + pos, R)))
                    continue;
                uint64_t hi, lo;
                message_bits<R>(pw, s, &hi, &lo);
                candidate *c = base + kept++;
                // For DF 1 the screen also needs the 112-bit syndrome.
                uint32_t l = 0, syn;
                if (df >= 16) {
                    syn = long_syndrome<CLMUL>(hi, lo);
                } else {
                    syn = short_syndrome<CLMUL>(hi);
                    if (SCREEN && df == 1)
                        l = long_syndrome<CLMUL>(hi, lo);
                }
                auto fill = [&] {
                    uint64_t be[2] = {__builtin_bswap64(hi), __builtin_bswap64(lo)};
                    // The 14 message bytes and the two padding bytes after them.
                    __builtin_memcpy(reinterpret_cast<uint8_t *>(c), be, 16);
                    c->position = pos;
                    c->envelope = env + pos;
                    c->syndrome = syn;
                    c->measured_len = 0;
                };
                if (!SCREEN) {
                    fill();
                    continue;
                }
                // (Keeping the record or not without a branch measured far
                // slower: the place of the next record then waits for this
                // one's whole screen.)
                const uint32_t at = kept - 1;
                // Bits 8 to 31, where the rare cases need them.
                auto aa = [hi] { return static_cast<uint32_t>(hi >> 32) & 0xFFFFFFu; };
                const uint32_t t = turns[df];
                // Branches on the format first, which is known early, then
                // the rare cases: whether the record stays never waits for
                // the syndrome.
                if (t & TURN_WALK) {
                    fill();
                    kept -= !screen_record(st, c, df, aa(), syn, l, at, c, &checks);
                } else if (t & TURN_OVERLAY) {
                    st.miss_address[at] = syn;
                    if (__builtin_expect(screen_unusual_overlay(st.sp, t, df, syn, l), 0)) {
                        fill();
                        kept -= !screen_record(st, c, df, aa(), syn, l, at, c, &checks);
                    } else {
                        // Most noise: the decoder builds the record from
                        // the envelope only if its address comes in since.
                        c->position = pos;
                        c->measured_len = CANDIDATE_UNBUILT;
                    }
                } else {
                    kept--;
                    if (__builtin_expect(screen_unusual_other(t, df, aa(), syn, l), 0)) {
                        fill();
                        kept += screen_record(st, c, df, aa(), syn, l, at, c, &checks);
                    }
                }
            }
        }
    }
    task->candidate_count = kept;
    if (SCREEN)
        screen_done(task, checks);
}

#if defined(__x86_64__)
bool search_may_clmul(const demod_kernels *k)
{
    // The carry-less syndromes go with the AVX2 kernels, so that the tests
    // of every variant against the scalar rule cover both syndrome paths.
    static const bool has = __builtin_cpu_supports("pclmul");
    return has && k == &demod_kernels_avx2;
}

template <uint32_t R, bool SCREEN>
[[gnu::target("pclmul")]] void search_slice_clmul(fetch_task *task, const demod_kernels *k)
{
    search_slice<R, SCREEN, true>(task, k);
}
#endif

template <uint32_t R, bool SCREEN>
void search_slice_plain(fetch_task *task, const demod_kernels *k)
{
    search_slice<R, SCREEN, false>(task, k);
}

template <uint32_t R, bool SCREEN>
void search_rate(fetch_task *task, const demod_kernels *k)
{
#if defined(__x86_64__)
    if (search_may_clmul(k))
        return search_slice_clmul<R, SCREEN>(task, k);
#endif
    search_slice_plain<R, SCREEN>(task, k);
}

template <bool SCREEN>
void search_with(fetch_task *task, const demod_kernels *k)
{
    switch (task->parser->samples_per_chip) {
    case 6: search_rate<6, SCREEN>(task, k); break;
    case 10: search_rate<10, SCREEN>(task, k); break;
    case 12: search_rate<12, SCREEN>(task, k); break;
    default: break;
    }
}

// The record by the rule, straight from the envelope.
void fetch_data_rule(fetch_task *task, uint32_t position)
{
    candidate *c = &task->candidates[task->candidate_count++];
    c->position = position;
    candidate_build(c, task->parser->envelope_scan, task->parser->samples_per_chip);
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
            fetch_data_rule(task, pos);
    }
}

} // namespace

uint32_t fetch_decision_words(uint32_t slice_len, uint32_t r)
{
    // Rows: slice_len / 2r + 1 for the positions, 111 more for their bits,
    // one for the grid; groups of 32 rows and one more for the fifth word
    // of a candidate's bits (never written, so zero).
    uint32_t rows = slice_len / (2 * r) + 113;
    return (rows / 32 + 2) * decision_stride(r);
}

void fetch_decision_rows(uint32_t slice_start, uint32_t slice_len, uint32_t r, uint32_t *row0,
                         uint32_t *rows)
{
    switch (r) {
    case 6: *row0 = first_row_start<6>(slice_start); *rows = slice_rows<6>(slice_start, slice_len); break;
    case 10: *row0 = first_row_start<10>(slice_start); *rows = slice_rows<10>(slice_start, slice_len); break;
    default: *row0 = first_row_start<12>(slice_start); *rows = slice_rows<12>(slice_start, slice_len); break;
    }
}

void fetch_task_with(fetch_task *task, const demod_kernels *k)
{
    task->screened = 0;
    search_with<false>(task, k);
}

void fetch_samples_6(fetch_task *task)
{
    search_rate<6, false>(task, demod_active_kernels());
}

void fetch_samples_10(fetch_task *task)
{
    search_rate<10, false>(task, demod_active_kernels());
}

void fetch_samples_12(fetch_task *task)
{
    search_rate<12, false>(task, demod_active_kernels());
}

void fetch_drop_rejected(fetch_task *task)
{
    const screen_state st = screen_state_of(task);
    candidate *out = task->candidates;
    uint32_t checks = 0;
    for (uint32_t i = 0; i < task->candidate_count; i++) {
        candidate *c = &task->candidates[i];
        // A screened search before this one leaves its address rejections
        // unbuilt.
        if (c->measured_len == CANDIDATE_UNBUILT)
            candidate_build(c, st.p->envelope_scan, st.p->samples_per_chip);
        uint32_t kept = static_cast<uint32_t>(out - task->candidates);
        const uint8_t *msg = c->msg;
        uint32_t df = msg[0] >> 3;
        uint32_t l = df == 1 ? compute_syndrome(msg, 14) : 0;
        if (screen_record(st, c, df, message_aa(msg), c->syndrome, l, kept, out, &checks))
            out++;
    }
    task->candidate_count = static_cast<uint32_t>(out - task->candidates);
    screen_done(task, checks);
}

void fetch_task_process(void *arg)
{
    fetch_task *task = static_cast<fetch_task *>(arg);
    // The rejections here on every thread, rather than one after the other
    // in the decoder.
    const demod_kernels *k = demod_active_kernels();
    if (task->candidate_count != 0) { // records of an earlier search: screened after it
        fetch_task_with(task, k);
        fetch_drop_rejected(task);
        return;
    }
    screen_done(task, 0); // also for a search that finds nothing
    search_with<true>(task, k);
}

void fetch_task_reference(fetch_task *task)
{
    task->screened = 0;
    switch (task->parser->samples_per_chip) {
    case 6: search_reference<6>(task); break;
    case 10: search_reference<10>(task); break;
    case 12: search_reference<12>(task); break;
    default: break;
    }
}

namespace {

template <uint32_t R>
void screen_rule(const uint32_t *e, uint32_t count, uint32_t pf, uint32_t df17, uint32_t accept,
                 uint32_t *bits)
{
    for (uint32_t w = 0; w < (count + 31) / 32; w++)
        bits[w] = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t *x = e + i;
        bool pass = quiet_sum(x, R) < pf * pulse_level(x, R);
        if (df17) {
            uint32_t df = read_df<R>(x);
            pass = (pass || df == 17) && ((accept >> df) & 1u);
        }
        bits[i / 32] |= static_cast<uint32_t>(pass) << (i % 32);
    }
}

} // namespace

void screen_reference(const uint32_t *e, uint32_t count, uint32_t r, uint32_t pf, uint32_t df17,
                      uint32_t accept, uint32_t *bits)
{
    switch (r) {
    case 6: screen_rule<6>(e, count, pf, df17, accept, bits); break;
    case 10: screen_rule<10>(e, count, pf, df17, accept, bits); break;
    case 12: screen_rule<12>(e, count, pf, df17, accept, bits); break;
    default: break;
    }
}

void decide_bits_reference(const uint32_t *e, uint32_t rows, uint32_t r, uint32_t *words)
{
    const uint32_t stride = decision_stride(r);
    for (uint32_t i = 0; i < (rows + 31) / 32 * stride; i++)
        words[i] = 0;
    for (uint32_t i = 0; i < rows; i++) {
        for (uint32_t j = 0; j < 2 * r; j++) {
            uint32_t d = e[2 * r * i + j + r] < e[2 * r * i + j];
            words[i / 32 * stride + j] |= d << (31 - i % 32);
        }
    }
}

