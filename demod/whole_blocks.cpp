// Whole blocks on sets of buffers of their own, decoded in order.
#include "whole_blocks.h"

#include "demod_internal.h"
#include "kernels.h"
#include "threadpool.h"

#include <pthread.h>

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
    pthread_t owner;       // the thread that had it last, if owned
    bool owned;
    struct block_thread *holder; // the thread whose own set it is in this call
    bool busy;             // holds a block not yet decoded
};

// A block in flight, at (blocks before it) % count: at most count blocks
// are in flight, one per set, and they follow each other.
struct block_slot {
    block_set *set;
    whitelist_snapshot *snapshot; // taken by the decoder of the slot's last block
    bool searched;                // the block is searched, not yet decoded
};

// A thread of a call. It waits only for a set, and is woken alone when one
// it may take is freed. All but p and wake are under the blocks' lock.
struct block_thread {
    adsb_parser *p;
    block_set *own;        // claimed at its first block of the call
    pthread_cond_t wake;
    uint32_t signals;      // raised when a set it may take is free
    bool waiting;
    bool asleep;
};

} // namespace

struct whole_blocks {
    uint32_t count;           // sets of buffers, and slots
    uint32_t owned_count;     // one set per thread; the rest are spares
    uint32_t n;
    block_set *sets;
    block_slot *slots;
    block_thread *threads;    // owned_count
    // The last 240r + RECTIFY_WARM_UP samples of the last block decoded.
    uint16_t *tail;
    uint64_t blocks_done;     // blocks decoded by earlier calls
    // Within a call, under lock: the next block to search, the blocks
    // decoded, whether one is being decoded.
    pthread_mutex_t lock;
    uint32_t next_front;
    uint32_t decoded;
    bool decoding;
    const uint16_t *samples;
    uint32_t blocks;
    adsb_block_hook hook;
    void *user;
};

namespace {

// Spare sets, for a thread whose own set holds a block that waits for the
// one before it. Each spare cut the waits by about a third (at 24 MSPS on
// six cores), for no CPU time that could be measured; a set takes 3.5 MiB
// at -e 60.
constexpr uint32_t SPARE_SETS = 1;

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
    // A set per thread, whose buffers stay in its core's caches, and a
    // spare for a thread whose block waits for the ones before it.
    s->owned_count = threadpool_threads(p->pool);
    s->count = s->owned_count + SPARE_SETS;
    s->n = n;
    s->sets = static_cast<block_set *>(demod_zalloc(s->count * sizeof(block_set)));
    s->slots = static_cast<block_slot *>(demod_zalloc(s->count * sizeof(block_slot)));
    for (uint32_t i = 0; i < s->count; i++) {
        set_create(&s->sets[i], p, n);
        s->slots[i].snapshot = whitelist_snapshot_create();
        if (!s->slots[i].snapshot) {
            fputs("adsb_parser: out of memory (whitelist snapshots)\n", stderr);
            exit(1);
        }
    }
    s->threads = static_cast<block_thread *>(
        demod_zalloc(s->owned_count * sizeof(block_thread)));
    for (uint32_t i = 0; i < s->owned_count; i++) {
        block_thread *t = &s->threads[i];
        t->p = p;
        pthread_cond_init(&t->wake, nullptr);
    }
    s->tail = static_cast<uint16_t *>(
        demod_unfilled((240 * p->samples_per_chip + RECTIFY_WARM_UP) * sizeof(uint16_t)));
    s->blocks_done = 0;
    // Held for a few hundred instructions at a time; a thread that finds it
    // taken spins briefly rather than sleeping at once.
    pthread_mutexattr_t adaptive;
    pthread_mutexattr_init(&adaptive);
    pthread_mutexattr_settype(&adaptive, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&s->lock, &adaptive);
    pthread_mutexattr_destroy(&adaptive);
    p->whole = s;
    p->block_samples = n;
    return s;
}

// The slot of block b of the call. At most count blocks are in flight, one
// per set, and they follow each other: no two share a slot.
block_slot *slot_of(whole_blocks *s, uint32_t b)
{
    return &s->slots[(s->blocks_done + b) % s->count];
}

// The calling thread's own set for this call: the one it had last if nobody
// has it now, so that its buffers stay in this core's caches.
block_set *claim_set(whole_blocks *s, block_thread *t)
{
    const pthread_t self = pthread_self();
    block_set *spare = nullptr;
    for (uint32_t i = 0; i < s->owned_count; i++) {
        block_set *l = &s->sets[i];
        if (l->holder)
            continue;
        if (l->owned && pthread_equal(l->owner, self)) {
            spare = l;
            break;
        }
        if (!spare || (spare->owned && !l->owned))
            spare = l;
    }
    if (spare) {
        spare->holder = t;
        spare->owned = true;
        spare->owner = self;
    }
    return spare;
}

// A free set for a thread whose own one holds a block not yet decoded.
block_set *spare_set(whole_blocks *s)
{
    for (uint32_t i = s->owned_count; i < s->count; i++)
        if (!s->sets[i].busy)
            return &s->sets[i];
    return nullptr;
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
    block_slot *slot = slot_of(s, b);
    block_set *l = slot->set;
    fetch_task *own = p->decode_tasks;
    whitelist_snapshot *next = p->snapshot_next;
    p->decode_tasks = l->slices;
    p->envelope_decode = l->envelope;
    p->decode_shifts = envelope_shifts{p->envelope_shift, p->envelope_shift};
    const uint64_t start = (s->blocks_done + b) * s->n;
    p->decode_block_start = start;
    p->snapshot_next = slot->snapshot;
    decode_task(p); // moves decode_block_start past the block
    p->decode_tasks = own;
    p->envelope_decode = nullptr;
    p->snapshot_next = next;
    if (s->hook)
        s->hook(start + s->n, s->user);
}

// The snapshot of the last block decoded, in its slot. The slot's next block
// (count blocks on) retakes that snapshot only when it is decoded, after
// every search that began before it: nothing writes a snapshot in use.
const whitelist_snapshot *latest_snapshot(const whole_blocks *s)
{
    const uint64_t done = s->blocks_done + s->decoded;
    return done == 0 ? nullptr : s->slots[(done - 1) % s->count].snapshot;
}

// Under lock: lets t go on if it waits. Returns t if it sleeps: the caller
// wakes it once the lock is let go, so that it does not wake into a lock
// still held.
block_thread *signal_thread(block_thread *t)
{
    if (!t || !t->waiting)
        return nullptr;
    t->signals++;
    return t->asleep ? t : nullptr;
}

// Under lock: set l is free again. Only its holder may take an own set; a
// spare goes to any thread that waits. Returns the thread to wake, if any.
block_thread *set_freed(whole_blocks *s, block_set *l)
{
    l->busy = false;
    if (l < s->sets + s->owned_count)
        return signal_thread(l->holder);
    for (uint32_t i = 0; i < s->owned_count; i++)
        if (s->threads[i].waiting)
            return signal_thread(&s->threads[i]);
    return nullptr;
}

// Waits under lock until signalled, asleep at once: a set is freed when its
// block is decoded, which waits for the searches of the blocks before it,
// and a 20 us spin saw that happen in only 5 % of the waits.
void wait_for_set(whole_blocks *s, block_thread *t)
{
    const uint32_t seen = t->signals;
    t->waiting = true;
    while (t->signals == seen) {
        t->asleep = true;
        pthread_cond_wait(&t->wake, &s->lock);
        t->asleep = false;
    }
    t->waiting = false;
}

// One thread's part of a call. It decodes the due block when its search is
// done and no other thread decodes, else searches the next block on its own
// set or the spare. With no block left to take it leaves: the block due is
// then being searched by a thread that decodes it next, or being decoded
// by one that goes on to the next.
void run_blocks(void *arg)
{
    block_thread *t = static_cast<block_thread *>(arg);
    adsb_parser *p = t->p;
    whole_blocks *s = p->whole;
    pthread_mutex_lock(&s->lock);
    while (s->decoded < s->blocks) {
        const uint32_t d = s->decoded;
        block_slot *due = slot_of(s, d);
        if (!s->decoding && due->searched) {
            s->decoding = true;
            pthread_mutex_unlock(&s->lock);
            decode(p, s, d);
            pthread_mutex_lock(&s->lock);
            due->searched = false;
            s->decoded = d + 1;
            s->decoding = false;
            if (block_thread *sleeper = set_freed(s, due->set)) {
                pthread_mutex_unlock(&s->lock);
                pthread_cond_signal(&sleeper->wake);
                pthread_mutex_lock(&s->lock);
            }
            continue;
        }
        const uint32_t b = s->next_front;
        if (b >= s->blocks)
            break;
        if (!t->own)
            t->own = claim_set(s, t);
        block_set *l = t->own && !t->own->busy ? t->own : spare_set(s);
        if (!l) {
            wait_for_set(s, t);
            continue;
        }
        l->busy = true;
        s->next_front = b + 1;
        block_slot *slot = slot_of(s, b);
        slot->set = l;
        const whitelist_snapshot *snap = latest_snapshot(s);
        pthread_mutex_unlock(&s->lock);
        front(s, l, b, snap);
        pthread_mutex_lock(&s->lock);
        slot->searched = true;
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
    // The settings as the call found them; no decoder runs now to change
    // the parser under the copy.
    for (uint32_t i = 0; i < s->count; i++) {
        s->sets[i].view = *p;
        s->sets[i].view.whole = nullptr;
        s->sets[i].holder = nullptr;
    }
    for (uint32_t i = 0; i < s->owned_count; i++)
        s->threads[i].own = nullptr;
    pool_task run[POOL_MAX_THREADS + 1];
    for (uint32_t i = 0; i < s->owned_count; i++)
        run[i] = pool_task{run_blocks, &s->threads[i]};
    threadpool_run_tasks(p->pool, run, static_cast<int32_t>(s->owned_count));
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
    for (uint32_t i = 0; i < s->count; i++) {
        set_delete(&s->sets[i]);
        whitelist_snapshot_delete(s->slots[i].snapshot);
    }
    for (uint32_t i = 0; i < s->owned_count; i++)
        pthread_cond_destroy(&s->threads[i].wake);
    free(s->sets);
    free(s->slots);
    free(s->threads);
    free(s->tail);
    pthread_mutex_destroy(&s->lock);
    s->~whole_blocks();
    free(s);
    p->whole = nullptr;
}
