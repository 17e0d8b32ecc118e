// Parser object: creation, the block pipeline and deletion.
#include "adsb_parser.h"

#include "demod_internal.h"
#include "kernels.h"
#include "whole_blocks.h"
#include "parity.h"
#include "threadpool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const int32_t lpf_12msps[5] = {4, 5, 4, 0, 13};
const int32_t bpf_12msps[5] = {-17, 11, -136, 127, 291};
const int32_t lpf_20msps[5] = {1, 1, 1, 0, 3};
const int32_t bpf_20msps[5] = {-17, 53, -86, 127, 283};
const int32_t lpf_24msps[5] = {1, 1, 1, 1, 4};
const int32_t bpf_24msps[5] = {-30, 73, -49, 127, 279};

void *demod_zalloc(size_t bytes)
{
    size_t size = (bytes + 31) & ~size_t{31};
    if (size == 0)
        size = 32;
    void *mem = demod_aligned_alloc(32, size);
    if (!mem) {
        fprintf(stderr, "adsb_parser: out of memory (%zu bytes)\n", bytes);
        exit(1);
    }
    memset(mem, 0, size);
    return mem;
}

void *demod_unfilled(size_t bytes)
{
    void *mem = demod_aligned_alloc(32, (bytes + 31) & ~size_t{31});
    if (!mem) {
        fprintf(stderr, "adsb_parser: out of memory (%zu bytes)\n", bytes);
        exit(1);
    }
    return mem;
}

void fetch_task_release(fetch_task *t)
{
    free(t->candidates);
    free(t->checks);
    free(t->miss_address);
    free(t->decisions);
}

void fetch_task_allocate(fetch_task *t, adsb_parser *p, uint32_t k, uint32_t n)
{
    const uint32_t q = n / PARSER_SLICES;
    t->parser = p;
    t->slice_index = k;
    t->slice_start = k * q;
    t->slice_len = k == PARSER_SLICES - 1 ? q + n % PARSER_SLICES : q;
    t->candidate_count = 0;
    fetch_task_release(t);
    // Not filled: every record is written before use.
    size_t records = size_t{t->slice_len} + 1;
    t->candidates = static_cast<candidate *>(demod_unfilled(records * sizeof(candidate)));
    t->checks = static_cast<uint32_t *>(demod_unfilled(records * sizeof(uint32_t)));
    t->miss_address = static_cast<uint32_t *>(demod_unfilled(records * sizeof(uint32_t)));
    t->check_count = 0;
    t->screened = 0;
    t->decisions = static_cast<uint32_t *>(demod_zalloc(
        size_t{fetch_decision_words(t->slice_len, p->samples_per_chip)} * sizeof(uint32_t)));
}

namespace {

constexpr uint32_t SLICES = PARSER_SLICES;
// Twice the threads: the cores of a shared machine run at uneven speeds,
// and with one range per thread the slowest one's range held up the
// batch's end while the others spun. Each range after the first computes
// up to about 830 samples again: some 1 % more rectifier work per block
// than with four ranges.
constexpr uint32_t RECTIFY_RANGES = 8;

// A range of the rectifier as a task. The first (history) copies the
// envelope history, and clears it after a gap, before it reads it: off the
// caller's path between blocks, where the workers wait.
struct rectify_part {
    adsb_parser *p;
    uint32_t start, len;
    bool history, gap;
};

void clear_history_after_gap(adsb_parser *p, bool gap)
{
    if (gap)
        memset(p->envelope_fill, 0, 240 * p->samples_per_chip * sizeof(uint32_t));
}

// The block's envelope history: the previous block's tail, or silence
// after a gap.
void place_envelope_history(adsb_parser *p, bool gap)
{
    rectify_copy_envelope_history(p);
    clear_history_after_gap(p, gap);
}

void rectify_part_task(void *arg)
{
    const rectify_part *r = static_cast<const rectify_part *>(arg);
    if (r->history)
        place_envelope_history(r->p, r->gap);
    rectify_range_screened(r->p, demod_active_kernels(), r->start, r->len,
                           r->p->fill_screen.pf != 0, r->p->decode_tasks, SLICES);
}

static_assert(SLICES + RECTIFY_RANGES + 1 <= PARSER_TASKS);

// A task that notes how long it took.
struct timed_task {
    pool_task task;
    int64_t *ns;
};

void timed_task_run(void *arg)
{
    const timed_task *t = static_cast<const timed_task *>(arg);
    int64_t start = demod_now_ns();
    t->task.fn(t->task.arg);
    *t->ns = demod_now_ns() - start;
}

constexpr uint32_t WHITELIST_ENTRIES = 6144;

void release_blocks(adsb_parser *p)
{
    free(p->centered);
    free(p->power);
    free(p->envelope_scan);
    free(p->envelope_fill);
    free(p->envelope_decode);
    free(p->screen_fill);
    free(p->screen_scan);
    free(p->screen_decode);
    p->centered = p->power = nullptr;
    p->envelope_scan = p->envelope_fill = p->envelope_decode = nullptr;
    p->screen_fill = p->screen_scan = p->screen_decode = nullptr;
}

void allocate_blocks(adsb_parser *p)
{
    uint32_t n = p->block_samples;
    size_t env = size_t{240} * p->samples_per_chip + n + ENVELOPE_PAD;
    p->centered = static_cast<int32_t *>(demod_zalloc((size_t{n} + 16) * sizeof(int32_t)));
    p->power = static_cast<int32_t *>(demod_zalloc((size_t{n} + 16) * sizeof(int32_t)));
    p->envelope_scan = static_cast<uint32_t *>(demod_zalloc(env * sizeof(uint32_t)));
    p->envelope_fill = static_cast<uint32_t *>(demod_zalloc(env * sizeof(uint32_t)));
    p->envelope_decode = static_cast<uint32_t *>(demod_zalloc(env * sizeof(uint32_t)));
    size_t screen = (size_t{n} / 32 + 2) * sizeof(uint32_t);
    p->screen_fill = static_cast<uint32_t *>(demod_zalloc(screen));
    p->screen_scan = static_cast<uint32_t *>(demod_zalloc(screen));
    p->screen_decode = static_cast<uint32_t *>(demod_zalloc(screen));
    p->fill_screen = p->scan_screen = screen_stamp{};
    // Empty buffers: every entry reads the same at any shift.
    p->fill_shifts = p->scan_shifts = p->decode_shifts =
        envelope_shifts{p->envelope_shift, p->envelope_shift};
    fetch_task *sets[2] = {p->fetch_tasks, p->decode_tasks};
    for (fetch_task *set : sets)
        for (uint32_t k = 0; k < SLICES; k++)
            fetch_task_allocate(&set[k], p, k, n);
}

} // namespace

adsb_parser *adsb_parser_create(uint8_t samples_per_chip, int32_t timeout, uint8_t verbatim,
                                uint8_t fec_bits, uint8_t preamble_filter,
                                uint8_t non_crc_preamble_filter, uint8_t whitelist_threshold,
                                uint8_t dx_mode, uint8_t thread_count,
                                uint32_t ignore_df_bitset, adsb_message_callback callback,
                                void *user_data)
{
    uint32_t ri = demod_rate_index(samples_per_chip);
    adsb_parser *p = static_cast<adsb_parser *>(demod_zalloc(sizeof(adsb_parser)));
    p->pool = threadpool_create(thread_count);
    p->fetch_tasks = static_cast<fetch_task *>(demod_zalloc(SLICES * sizeof(fetch_task)));
    p->decode_tasks = static_cast<fetch_task *>(demod_zalloc(SLICES * sizeof(fetch_task)));

    p->samples_per_chip = samples_per_chip;
    p->timeout = timeout;
    p->verbatim = verbatim;
    p->fec_bits = fec_bits;
    p->whitelist_threshold = static_cast<uint32_t>(whitelist_threshold) * 28u;
    p->dx_mode = dx_mode;
    p->callback = callback;
    p->user_data = user_data;
    p->df_accept_mask = (~ignore_df_bitset & DF_ACCEPT_BASE) | (fec_bits ? DF17_NEIGHBOURS : 0u);
    p->df_ignore_mask = ignore_df_bitset | DF_INVALID;
    static const int32_t *const lpf[3] = {lpf_12msps, lpf_20msps, lpf_24msps};
    static const int32_t *const bpf[3] = {bpf_12msps, bpf_20msps, bpf_24msps};
    p->lpf = lpf[ri];
    p->bpf = bpf[ri];
    adsb_parser_set_preamble_filter(p, preamble_filter, non_crc_preamble_filter);

    size_t wl = WHITELIST_ENTRIES * sizeof(uint32_t);
    p->whitelist_address = static_cast<uint32_t *>(demod_zalloc(wl));
    p->whitelist_age = static_cast<uint32_t *>(demod_zalloc(wl));
    p->whitelist_confidence = static_cast<uint32_t *>(demod_zalloc(wl));
    p->snapshot_search = whitelist_snapshot_create();
    p->snapshot_next = whitelist_snapshot_create();
    if (!p->snapshot_search || !p->snapshot_next) {
        fputs("adsb_parser: out of memory (whitelist snapshots)\n", stderr);
        exit(1);
    }

    parity_tables_build(fec_bits);
    p->signal_sums = demod_active_kernels()->signal_sums[ri];
    return p;
}

void adsb_parser_rotate(adsb_parser *p)
{
    uint32_t *scan = p->envelope_scan;
    p->envelope_scan = p->envelope_fill;
    p->envelope_fill = p->envelope_decode;
    p->envelope_decode = scan;
    envelope_shifts scan_shifts = p->scan_shifts;
    p->scan_shifts = p->fill_shifts;
    p->fill_shifts = p->decode_shifts;
    p->decode_shifts = scan_shifts;
    uint32_t *screen = p->screen_scan;
    p->screen_scan = p->screen_fill;
    p->screen_fill = p->screen_decode;
    p->screen_decode = screen;
    // Only the block just rectified has screen bits and decisions in the
    // records the search takes next; after a further rotation (the drain)
    // neither matches its buffer.
    p->scan_screen = p->fill_screen;
    p->fill_screen = screen_stamp{};
    fetch_task *t = p->fetch_tasks;
    p->fetch_tasks = p->decode_tasks;
    p->decode_tasks = t;
    whitelist_snapshot *snap = p->snapshot_search;
    p->snapshot_search = p->snapshot_next;
    p->snapshot_next = snap;
    p->decode_block_start = p->scan_block_start;
    p->scan_block_start = p->rectify_block_start;
    p->rectify_block_start += p->block_samples;
}

namespace {

// Block geometry and the sample clock's continuity before a block's stages;
// true when samples were lost ahead of it.
bool begin_block(adsb_parser *p, const uint16_t *samples, uint32_t n)
{
    p->samples = samples;
    bool gap = false;
    if (!p->centered) {
        p->block_samples = n;
        allocate_blocks(p);
    } else if (p->block_samples != n) {
        p->block_samples = n;
        fputs("sample count changed unexpectedly, lost some samples!\n", stderr);
        release_blocks(p);
        allocate_blocks(p); // also empties both candidate sets
    } else {
        gap = p->rectify_block_start != p->scan_block_start + n;
    }
    // Samples lost ahead of this block (the caller moved the clock on): the
    // previous block's tail does not continue into this one. Its history
    // reads as silence, as after a size change, so nothing found there is
    // stamped with the new clock or spliced across the gap.
    if (gap) {
        memset(p->centered + n, 0, 16 * sizeof(int32_t));
        memset(p->power + n, 0, 16 * sizeof(int32_t));
    }
    return gap;
}

} // namespace

void adsb_parser_process(adsb_parser *p, const uint16_t *samples, uint32_t n)
{
    bool gap = begin_block(p, samples, n);
    rectify_carry_work_values(p);
    // The ranges screen the block's positions and make its bit decisions
    // while its envelope is in the cache; a range after the first needs
    // samples before it and a full first piece for the windows that start
    // in the range before it.
    bool screen = p->preamble_filter != 0;
    for (uint32_t i = 1; i < RECTIFY_RANGES; i++) {
        uint32_t a = rectify_range_start(n, RECTIFY_RANGES, i);
        uint32_t b = i + 1 < RECTIFY_RANGES ? rectify_range_start(n, RECTIFY_RANGES, i + 1) : n;
        if (b > a && !rectify_range_screens(p->samples_per_chip, a, b - a))
            screen = false;
    }
    // The decisions go to the slice records that search this block next.
    p->fill_screen = screen ? screen_stamp{demod_active_kernels(), p->preamble_filter,
                                           p->df_accept_mask, 1}
                            : screen_stamp{};
    rectify_part parts[RECTIFY_RANGES];
    timed_task timed[SLICES + RECTIFY_RANGES + 1];
    int32_t count = 0;
    auto add = [&](void (*fn)(void *), void *arg, uint32_t id) {
        timed[count++] = timed_task{pool_task{fn, arg}, &p->task_ns[id]};
    };
    for (uint32_t k = 0; k < SLICES; k++)
        add(fetch_task_process, &p->fetch_tasks[k], k);
    for (uint32_t i = 0; i < RECTIFY_RANGES; i++) {
        uint32_t a = rectify_range_start(n, RECTIFY_RANGES, i);
        uint32_t b = i + 1 < RECTIFY_RANGES ? rectify_range_start(n, RECTIFY_RANGES, i + 1) : n;
        parts[i] = rectify_part{p, a, b - a, i == 0 && b > a, gap};
        if (b > a)
            add(rectify_part_task, &parts[i], SLICES + i);
    }
    if (!parts[0].history) // no samples: no range
        place_envelope_history(p, gap);
    add(decode_task, p, SLICES + RECTIFY_RANGES);
    // Entries leave from the end: the longest tasks of the last block start
    // first, so that short ones fill the batch's tail. Which stage is the
    // longest depends on the scene and the screen (the search slices take
    // three times a rectifier range at -e 60, a third of one at -e 4). Ties
    // start as before: the decoder, the ranges, then the slices.
    for (int32_t i = 1; i < count; i++) {
        timed_task t = timed[i];
        int32_t j = i;
        for (; j > 0 && *timed[j - 1].ns > *t.ns; j--)
            timed[j] = timed[j - 1];
        timed[j] = t;
    }
    pool_task run[SLICES + RECTIFY_RANGES + 1];
    for (int32_t i = 0; i < count; i++)
        run[i] = pool_task{timed_task_run, &timed[i]};
    threadpool_run_tasks(p->pool, run, count);
    adsb_parser_rotate(p);
}

void adsb_parser_process_reference(adsb_parser *p, const uint16_t *samples, uint32_t n)
{
    bool gap = begin_block(p, samples, n);
    // The measurement by its scalar rule too.
    auto sums = p->signal_sums;
    p->signal_sums = nullptr;
    for (uint32_t k = 0; k < SLICES; k++)
        fetch_task_reference(&p->fetch_tasks[k]);
    decode_task(p);
    p->signal_sums = sums;
    rectify_reference(p);
    clear_history_after_gap(p, gap);
    p->fill_screen = screen_stamp{};
    adsb_parser_rotate(p);
}

void adsb_parser_delete(adsb_parser *p)
{
    threadpool_delete(p->pool);
    adsb_parser_whole_blocks_delete(p);
    fetch_task *sets[2] = {p->fetch_tasks, p->decode_tasks};
    for (fetch_task *set : sets) {
        for (uint32_t k = 0; k < SLICES; k++)
            fetch_task_release(&set[k]);
        free(set);
    }
    if (p->centered)
        release_blocks(p);
    free(p->message_queue);
    free(p->whitelist_address);
    free(p->whitelist_age);
    free(p->whitelist_confidence);
    whitelist_snapshot_delete(p->snapshot_search);
    whitelist_snapshot_delete(p->snapshot_next);
    free(p);
}
