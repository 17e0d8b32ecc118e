// Worker pool of a parser.
#include "threadpool.h"

#include "demod_internal.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <new>

void *(*demod_aligned_alloc)(size_t alignment, size_t size) = aligned_alloc;
int (*demod_thread_start)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                          void *) = pthread_create;

int64_t demod_now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

// An idle thread spins at most this long before it sleeps, and only when
// the previous batch ended less than SPIN_GAP_NS before this one began.
// Waking a sleeping thread costs the waker tens of microseconds and the
// woken one starts tens later; live input, whose blocks come milliseconds
// apart, never spins. With file input a batch's tail and the gap after it
// take 10 to 30 us: a 10 us spin put a worker to sleep in most batches,
// whose wake-up cost about the CPU time of the longer spin and left the
// worker late for the next batch.
constexpr int64_t SPIN_NS = 30000;
constexpr int64_t SPIN_GAP_NS = 100000;

// When batches come far apart (live input) and one thread could finish a
// batch in a small share of the gaps, the caller runs it alone: waking the
// sleeping workers every block cost more than the work they took, and each
// ran its share on cold caches.
constexpr int64_t SOLO_GAP_SHARE = 2;

[[noreturn]] void pool_fail(const char *what, int err)
{
    if (err)
        fprintf(stderr, "adsb_parser: %s failed (error %d)\n", what, err);
    else
        fprintf(stderr, "adsb_parser: %s failed\n", what);
    exit(1);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins while done() is false, up to SPIN_NS; returns done().
template <typename F>
bool spin_until(F done)
{
    int64_t deadline = 0;
    for (uint32_t i = 1;; i++) {
        if (done())
            return true;
        cpu_relax();
        if (i % 32 == 0) {
            int64_t t = demod_now_ns();
            if (deadline == 0)
                deadline = t + SPIN_NS;
            else if (t > deadline)
                return done();
        }
    }
}

// Wakes every waiter on cond. A waiter checks its condition under lock and
// is counted as waiting before it lets the lock go, so taking and releasing
// the lock once orders the change before the wake-up; the broadcast itself
// comes after the release, or the woken threads would queue for the lock
// the waker still holds.
void wake_all(pthread_mutex_t *lock, pthread_cond_t *cond)
{
    pthread_mutex_lock(lock);
    pthread_mutex_unlock(lock);
    pthread_cond_broadcast(cond);
}

// Takes and runs one task; false when none was left.
bool run_one(threadpool *pool)
{
    int32_t t = pool->next_task.load();
    while (t > 0) {
        if (!pool->next_task.compare_exchange_weak(t, t - 1))
            continue; // t now holds the current value
        pool_task *run = pool->tasks.load();
        run[t - 1].fn(run[t - 1].arg);
        if (pool->pending.fetch_sub(1) == 1)
            wake_all(&pool->done_lock, &pool->done);
        return true;
    }
    return false;
}

uint32_t usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<uint32_t>(CPU_COUNT(&set));
}

} // namespace

threadpool *threadpool_create(uint32_t thread_count)
{
    if (thread_count == 0)
        thread_count = 1;
    if (thread_count > POOL_MAX_THREADS)
        thread_count = POOL_MAX_THREADS;
    void *mem = demod_aligned_alloc(32, (sizeof(threadpool) + 31) & ~size_t{31});
    if (!mem)
        pool_fail("out of memory: worker pool allocation", 0);
    threadpool *pool = new (mem) threadpool;
    pool->shutdown.exchange(0);
    pool->tasks.exchange(nullptr);
    pool->next_task.exchange(0);
    pool->pending.exchange(0);
    pool->sleepers.exchange(0);
    pool->spin.exchange(0);
    pool->started.exchange(0);
    // More threads than cores only trade cores: a thread that loses its core
    // in the middle of a task holds up the batch's end.
    uint32_t cpus = usable_cpus();
    pool->cpus = cpus;
    pool->active = cpus > thread_count ? thread_count : cpus > 1 ? cpus - 1 : 1;
    // On one or two cores a spinning thread takes the core from the one
    // that has work.
    pool->may_spin = cpus > 2;
    pool->last_end_ns = 0;
    pool->solo_ns = 0;
    pool->last_gap_ns = 0;
    pool->solo_min_gap_ns = POOL_SOLO_MIN_GAP_NS;
    pool->clock_ns = demod_now_ns;
    pool->thread_count = thread_count;
    pool->threads = static_cast<pthread_t *>(
        demod_aligned_alloc(32, (thread_count * sizeof(pthread_t) + 31) & ~size_t{31}));
    if (!pool->threads)
        pool_fail("out of memory: worker pool allocation", 0);
    int err;
    if ((err = pthread_mutex_init(&pool->lock, nullptr)) != 0 ||
        (err = pthread_cond_init(&pool->wake, nullptr)) != 0 ||
        (err = pthread_mutex_init(&pool->done_lock, nullptr)) != 0 ||
        (err = pthread_cond_init(&pool->done, nullptr)) != 0 ||
        (err = pthread_cond_init(&pool->park, nullptr)) != 0)
        pool_fail("worker pool initialisation", err);
    for (uint32_t i = 0; i < thread_count; i++) {
        err = demod_thread_start(&pool->threads[i], nullptr, threadpool_threadproc, pool);
        if (err != 0)
            pool_fail("worker thread start", err);
    }
    return pool;
}

void threadpool_run_tasks(threadpool *pool, pool_task *tasks, int32_t count)
{
    if (count <= 0)
        return;
    if (count > POOL_MAX_TASKS)
        count = POOL_MAX_TASKS;
    int64_t start = pool->clock_ns();
    // Both of the last two gaps count: file input meets one long gap now
    // and then (a window faulted in) between batches that follow at once.
    int64_t gap = start - pool->last_end_ns;
    int64_t gaps = gap < pool->last_gap_ns ? gap : pool->last_gap_ns;
    pool->last_gap_ns = gap;
    bool solo = gaps > pool->solo_min_gap_ns && pool->solo_ns * SOLO_GAP_SHARE < gaps;
    bool spin = !solo && pool->may_spin && gap < SPIN_GAP_NS;
    pool->spin.store(spin ? 1 : 0, std::memory_order_relaxed);
    // The order matters: a thread that sees next_task above 0 must find the
    // array and the count of unfinished tasks in place.
    pool->pending.exchange(count);
    pool->tasks.exchange(tasks);
    pool->next_task.exchange(count);

    // A worker counts itself in sleepers before its last look at next_task
    // (both sequentially consistent): either it sees the new tasks, or this
    // sees it and wakes it.
    if (!solo && pool->sleepers.load() > 0)
        wake_all(&pool->lock, &pool->wake);

    while (run_one(pool)) {
    }
    if (!spin || !spin_until([pool] { return pool->pending.load() <= 0; })) {
        pthread_mutex_lock(&pool->done_lock);
        while (pool->pending.load() > 0 && !pool->shutdown.load())
            pthread_cond_wait(&pool->done, &pool->done_lock);
        pthread_mutex_unlock(&pool->done_lock);
    }
    // A parallel batch's time times the threads bounds what one thread
    // would take.
    pool->last_end_ns = pool->clock_ns();
    int64_t took = pool->last_end_ns - start;
    pool->solo_ns = solo ? took : took * (pool->active + 1);
}

uint32_t threadpool_threads(const threadpool *pool)
{
    // On one core the caller and its worker would only take turns.
    return pool->cpus > 1 ? pool->active + 1 : 1;
}

void threadpool_run(threadpool *pool, pool_task *tasks)
{
    threadpool_run_tasks(pool, tasks, POOL_RUN_TASKS);
}

void *threadpool_threadproc(void *arg)
{
    threadpool *pool = static_cast<threadpool *>(arg);
    if (pool->started.fetch_add(1) >= pool->active) {
        pthread_mutex_lock(&pool->lock);
        while (!pool->shutdown.load())
            pthread_cond_wait(&pool->park, &pool->lock);
        pthread_mutex_unlock(&pool->lock);
        return nullptr;
    }
    for (;;) {
        if (run_one(pool))
            continue;
        if (pool->spin.load(std::memory_order_relaxed) &&
            spin_until([pool] {
                return pool->next_task.load(std::memory_order_relaxed) > 0 ||
                       pool->shutdown.load(std::memory_order_relaxed);
            }) &&
            !pool->shutdown.load())
            continue;
        pthread_mutex_lock(&pool->lock);
        if (pool->shutdown.load()) {
            pthread_mutex_unlock(&pool->lock);
            return nullptr;
        }
        pool->sleepers.fetch_add(1);
        if (pool->next_task.load() == 0)
            pthread_cond_wait(&pool->wake, &pool->lock);
        pool->sleepers.fetch_sub(1);
        pthread_mutex_unlock(&pool->lock);
    }
}

void threadpool_delete(threadpool *pool)
{
    pool->shutdown.exchange(1);
    pthread_mutex_lock(&pool->lock);
    pool->next_task.exchange(0);
    pthread_cond_broadcast(&pool->wake);
    pthread_cond_broadcast(&pool->park);
    pthread_mutex_unlock(&pool->lock);
    pthread_mutex_lock(&pool->done_lock);
    pool->pending.exchange(0);
    pthread_cond_broadcast(&pool->done);
    pthread_mutex_unlock(&pool->done_lock);

    for (uint32_t i = 0; i < pool->thread_count; i++)
        pthread_join(pool->threads[i], nullptr);
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->wake);
    pthread_mutex_destroy(&pool->done_lock);
    pthread_cond_destroy(&pool->done);
    pthread_cond_destroy(&pool->park);
    free(pool->threads);
    pool->~threadpool();
    free(pool);
}
