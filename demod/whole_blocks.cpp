// Whole blocks on sets of buffers of their own, decoded in order.
#include "whole_blocks.h"

#include "demod_internal.h"
#include "kernels.h"
#include "threadpool.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t SLICES = PARSER_SLICES;

// One set of buffers for a block. view is the parser as the block's search
// sees it: its settings, with this set's envelope, screen and work values.
struct block_set {
    adsb_parser view;
    uint32_t *envelope;    // 240r + n + ENVELOPE_PAD
    uint32_t *screen;      // n / 32 + 2
    int32_t *centered;     // 16 + n, of which the rectifier uses the ends
    int32_t *power;
    fetch_task *slices;    // SLICES
    whitelist_snapshot *snapshot; // taken by the decoder of the set's last block
    bool searched;                // the set's block is searched, not yet decoded
};

} // namespace

struct whole_blocks {
    uint32_t count;           // sets of buffers
    uint32_t n;
    block_set *sets;
    // The last 240r + RECTIFY_WARM_UP samples of the last block decoded.
    uint16_t *tail;
    uint64_t blocks_done;     // blocks decoded by earlier calls
    // Within a call, under lock: the next block to search, the blocks
    // decoded, whether one is being decoded.
    pthread_mutex_t lock;
    pthread_cond_t change;
    uint32_t next_front;
    uint32_t decoded;
    bool decoding;
    int32_t waiting;
    // Counts the changes, so that an idle thread may spin on it briefly
    // before it sleeps.
    std::atomic<uint32_t> version;
    bool spin;
    const uint16_t *samples;
    uint32_t blocks;
    adsb_block_hook hook;
    void *user;
};

namespace {

// How long an idle thread spins before it sleeps, where the pool spins.
constexpr int64_t SPIN_NS = 20000;

void set_create(block_set *l, const adsb_parser *p, uint32_t n)
{
    const uint32_t r = p->samples_per_chip;
    l->envelope = static_cast<uint32_t *>(
        demod_zalloc((size_t{240} * r + n + ENVELOPE_PAD) * sizeof(uint32_t)));
    l->screen = static_cast<uint32_t *>(demod_zalloc((size_t{n} / 32 + 2) * sizeof(uint32_t)));
    l->centered = static_cast<int32_t *>(demod_unfilled((size_t{n} + 16) * sizeof(int32_t)));
    l->power = static_cast<int32_t *>(demod_unfilled((size_t{n} + 16) * sizeof(int32_t)));
    l->slices = static_cast<fetch_task *>(demod_zalloc(SLICES * sizeof(fetch_task)));
    l->view.samples_per_chip = r;
    for (uint32_t k = 0; k < SLICES; k++)
        fetch_task_allocate(&l->slices[k], &l->view, k, n);
    l->snapshot = whitelist_snapshot_create();
    if (!l->snapshot) {
        fputs("adsb_parser: out of memory (whitelist snapshots)\n", stderr);
        exit(1);
    }
    l->searched = false;
}

void set_delete(block_set *l)
{
    for (uint32_t k = 0; k < SLICES; k++)
        fetch_task_release(&l->slices[k]);
    free(l->slices);
    free(l->envelope);
    free(l->screen);
    free(l->centered);
    free(l->power);
    whitelist_snapshot_delete(l->snapshot);
}

whole_blocks *whole_blocks_of(adsb_parser *p, uint32_t n)
{
    whole_blocks *s = p->whole;
    if (s && s->n == n)
        return s;
    if (s) {
        fprintf(stderr, "adsb_parser: block size of whole blocks changed\n");
        abort();
    }
    s = new (demod_unfilled(sizeof(whole_blocks))) whole_blocks;
    // One set per thread: a second set saved no CPU time, and at -e 60,
    // where each slice keeps thousands of records, took the peak memory of
    // file input from 54 to 72 MiB.
    s->count = threadpool_threads(p->pool);
    s->n = n;
    s->sets = static_cast<block_set *>(demod_zalloc(s->count * sizeof(block_set)));
    for (uint32_t i = 0; i < s->count; i++)
        set_create(&s->sets[i], p, n);
    s->tail = static_cast<uint16_t *>(
        demod_unfilled((240 * p->samples_per_chip + RECTIFY_WARM_UP) * sizeof(uint16_t)));
    s->blocks_done = 0;
    pthread_mutex_init(&s->lock, nullptr);
    pthread_cond_init(&s->change, nullptr);
    s->version.store(0);
    s->spin = p->pool->may_spin != 0;
    p->whole = s;
    p->block_samples = n;
    return s;
}

// The set of block b of the call: blocks take the sets in turn across calls.
block_set *set_of(whole_blocks *s, uint32_t b)
{
    return &s->sets[(s->blocks_done + b) % s->count];
}

// Rectifies, screens and searches block b of the call in set l, against
// snap (null: the decoder validates every record).
void front(whole_blocks *s, block_set *l, uint32_t b, const whitelist_snapshot *snap)
{
    const uint32_t n = s->n;
    adsb_parser &v = l->view;
    const uint32_t h = 240 * v.samples_per_chip;
    const demod_kernels *k = demod_active_kernels();
    v.centered = l->centered;
    v.power = l->power;
    v.envelope_fill = v.envelope_scan = l->envelope;
    v.envelope_decode = nullptr;
    v.screen_fill = v.screen_scan = l->screen;
    v.screen_decode = nullptr;
    v.fill_shifts = v.scan_shifts = envelope_shifts{v.envelope_shift, v.envelope_shift};
    v.samples = s->samples + size_t{b} * n;
    const uint64_t start = (s->blocks_done + b) * n;
    v.rectify_block_start = v.scan_block_start = start;
    if (start == 0) {
        memset(l->envelope, 0, h * sizeof(uint32_t));
        memset(l->centered, 0, 16 * sizeof(int32_t));
        memset(l->power, 0, 16 * sizeof(int32_t));
    } else {
        const uint16_t *before = b == 0 ? s->tail : v.samples - h - RECTIFY_WARM_UP;
        rectify_history_from(&v, k, before);
    }
    const bool screen = v.preamble_filter != 0;
    v.fill_screen = screen ? screen_stamp{k, v.preamble_filter, v.df_accept_mask, 1}
                           : screen_stamp{};
    v.scan_screen = v.fill_screen;
    rectify_range_screened(&v, k, 0, n, screen, l->slices, SLICES);
    v.snapshot_search = const_cast<whitelist_snapshot *>(snap);
    v.snapshot_next = nullptr;
    for (uint32_t i = 0; i < SLICES; i++)
        fetch_task_process(&l->slices[i]);
}

// Decodes block b of the call from its set's records: the one decoder at
// a time, in the order of the blocks.
void decode(adsb_parser *p, whole_blocks *s, uint32_t b)
{
    block_set *l = set_of(s, b);
    fetch_task *own = p->decode_tasks;
    whitelist_snapshot *next = p->snapshot_next;
    p->decode_tasks = l->slices;
    p->envelope_decode = l->envelope;
    p->decode_shifts = envelope_shifts{p->envelope_shift, p->envelope_shift};
    const uint64_t start = (s->blocks_done + b) * s->n;
    p->decode_block_start = start;
    p->snapshot_next = l->snapshot;
    decode_task(p); // moves decode_block_start past the block
    p->decode_tasks = own;
    p->envelope_decode = nullptr;
    p->snapshot_next = next;
    if (s->hook)
        s->hook(start + s->n, s->user);
}

// The snapshot of the last block decoded, in its set. The set's next block
// (count blocks on) retakes that snapshot only when it is decoded, after
// every search that began before it: nothing writes a snapshot in use.
const whitelist_snapshot *latest_snapshot(const whole_blocks *s)
{
    const uint64_t done = s->blocks_done + s->decoded;
    return done == 0 ? nullptr : s->sets[(done - 1) % s->count].snapshot;
}

void changed(whole_blocks *s)
{
    s->version.fetch_add(1);
    if (s->waiting > 0)
        pthread_cond_broadcast(&s->change);
}

// Waits under lock for a change: a short spin first where the pool spins
// (the next block's turn or record is usually microseconds away), then
// asleep.
void wait_change(whole_blocks *s)
{
    const uint32_t seen = s->version.load();
    if (s->spin) {
        pthread_mutex_unlock(&s->lock);
        demod_spin_until(
            [s, seen] { return s->version.load(std::memory_order_relaxed) != seen; }, SPIN_NS);
        pthread_mutex_lock(&s->lock);
        if (s->version.load() != seen)
            return;
    }
    s->waiting++;
    pthread_cond_wait(&s->change, &s->lock);
    s->waiting--;
}

void run_blocks(void *arg)
{
    adsb_parser *p = static_cast<adsb_parser *>(arg);
    whole_blocks *s = p->whole;
    pthread_mutex_lock(&s->lock);
    while (s->decoded < s->blocks) {
        const uint32_t d = s->decoded;
        block_set *due = set_of(s, d);
        if (!s->decoding && due->searched) {
            s->decoding = true;
            pthread_mutex_unlock(&s->lock);
            decode(p, s, d);
            pthread_mutex_lock(&s->lock);
            due->searched = false;
            s->decoded = d + 1;
            s->decoding = false;
            changed(s);
            continue;
        }
        const uint32_t b = s->next_front;
        if (b < s->blocks && b < d + s->count) {
            s->next_front = b + 1;
            const whitelist_snapshot *snap = latest_snapshot(s);
            pthread_mutex_unlock(&s->lock);
            block_set *l = set_of(s, b);
            front(s, l, b, snap);
            pthread_mutex_lock(&s->lock);
            l->searched = true;
            changed(s);
            continue;
        }
        wait_change(s);
    }
    pthread_mutex_unlock(&s->lock);
}

} // namespace

void adsb_parser_process_blocks(adsb_parser *p, const uint16_t *samples, uint32_t blocks,
                                uint32_t n, adsb_block_hook decoded, void *user)
{
    const uint32_t h = 240 * p->samples_per_chip;
    if (n < h + RECTIFY_WARM_UP) {
        // A programming error: no block this short holds the next one's history.
        fprintf(stderr, "adsb_parser: whole blocks of %u samples\n", n);
        abort();
    }
    if (blocks == 0)
        return;
    whole_blocks *s = whole_blocks_of(p, n);
    if (s->blocks_done == 0) {
        // The pipeline's first two decodes, before any block reaches them.
        for (int i = 0; i < 2; i++) {
            p->decode_block_start = 0;
            decode_task(p);
        }
    }
    s->samples = samples;
    s->blocks = blocks;
    s->hook = decoded;
    s->user = user;
    s->next_front = 0;
    s->decoded = 0;
    s->decoding = false;
    s->waiting = 0;
    // The settings as the call found them; no decoder runs now to change
    // the parser under the copy.
    for (uint32_t i = 0; i < s->count; i++) {
        s->sets[i].view = *p;
        s->sets[i].view.whole = nullptr;
    }
    pool_task run[POOL_MAX_THREADS + 1];
    const uint32_t threads = threadpool_threads(p->pool);
    for (uint32_t i = 0; i < threads; i++)
        run[i] = pool_task{run_blocks, p};
    threadpool_run_tasks(p->pool, run, static_cast<int32_t>(threads));
    memcpy(s->tail, samples + size_t{blocks} * n - h - RECTIFY_WARM_UP,
           (h + RECTIFY_WARM_UP) * sizeof(uint16_t));
    s->blocks_done += blocks;
    p->rectify_block_start = p->scan_block_start = s->blocks_done * n;
}

void adsb_parser_whole_blocks_delete(adsb_parser *p)
{
    whole_blocks *s = p->whole;
    if (!s)
        return;
    for (uint32_t i = 0; i < s->count; i++)
        set_delete(&s->sets[i]);
    free(s->sets);
    free(s->tail);
    pthread_mutex_destroy(&s->lock);
    pthread_cond_destroy(&s->change);
    s->~whole_blocks();
    free(s);
    p->whole = nullptr;
}
