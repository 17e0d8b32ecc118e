// Worker pool under many runs (the "Threads" suites run under
// ThreadSanitizer in CI).
#include "adsb_parser.h"
#include "threadpool.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

struct counter_task {
    std::atomic<uint32_t> *count;
    uint32_t *plain; // written by one task only; read after the run
};

void bump(void *arg)
{
    counter_task *t = static_cast<counter_task *>(arg);
    t->count->fetch_add(1);
    (*t->plain)++;
}

struct got {
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<uint64_t> timestamps;
};

void collect(const uint8_t *msg, int len, uint32_t, float, float, uint64_t ts, void *user)
{
    got *g = static_cast<got *>(user);
    g->msgs.emplace_back(msg, msg + len);
    g->timestamps.push_back(ts);
}

int64_t mono_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct busy_task {
    pthread_t caller;
    std::atomic<uint32_t> *on_caller;
};

// Busy for 20 us (no sleep: a woken worker would take its share).
void busy(void *arg)
{
    busy_task *t = static_cast<busy_task *>(arg);
    int64_t end = mono_ns() + 20000;
    while (mono_ns() < end) {
    }
    if (pthread_equal(pthread_self(), t->caller))
        t->on_caller->fetch_add(1);
}

} // namespace

TEST(PoolThreads, EveryTaskRunsOncePerRunAndTheRunWaits)
{
    for (uint32_t threads : {1u, 2u, 4u}) {
        threadpool *pool = threadpool_create(threads);
        std::atomic<uint32_t> count[POOL_RUN_TASKS] = {};
        uint32_t plain[POOL_RUN_TASKS] = {};
        counter_task args[POOL_RUN_TASKS];
        pool_task run[POOL_RUN_TASKS];
        for (int i = 0; i < POOL_RUN_TASKS; i++) {
            args[i] = {&count[i], &plain[i]};
            run[i] = {bump, &args[i]};
        }
        const uint32_t runs = 2000;
        for (uint32_t k = 1; k <= runs; k++) {
            threadpool_run(pool, run);
            // Every task has finished when the run returns: plain counts
            // read here would race otherwise.
            for (int i = 0; i < POOL_RUN_TASKS; i++)
                ASSERT_EQ(plain[i], k) << threads << " threads, task " << i;
        }
        for (int i = 0; i < POOL_RUN_TASKS; i++)
            EXPECT_EQ(count[i].load(), runs);
        threadpool_delete(pool);
    }
}

TEST(PoolThreads, BatchesFarApartRunOnTheCallerAlone)
{
    // A batch that follows two gaps longer than twice the batch time runs
    // on the caller while the workers sleep; one that follows at once wakes
    // them, and a single long gap is not enough.
    threadpool *pool = threadpool_create(4);
    pool->solo_min_gap_ns = 0;
    std::atomic<uint32_t> on_caller{0};
    busy_task arg{pthread_self(), &on_caller};
    pool_task run[POOL_RUN_TASKS];
    for (pool_task &t : run)
        t = {busy, &arg};
    uint32_t solo_runs = 0, solo_on_caller = 0, woken_tasks = 0, one_gap_woken = 0;
    for (int k = 0; k < 60; k++) {
        bool far = k % 3 != 0;
        uint32_t before = on_caller.load();
        if (far) {
            // A worker counts itself asleep just before it waits, so the
            // wait goes on a little after the count.
            while (pool->sleepers.load() < int32_t(pool->active)) {
            }
            // The first long gap must also exceed twice what the batch
            // after it will take, 12 tasks of 20 us on up to 5 threads. The
            // second leaves a worker counted asleep time to reach its wait
            // even when it loses its core (under emulation).
            int64_t due = std::max(pool->last_end_ns + 2 * pool->solo_ns, mono_ns()) +
                          (k % 3 == 1 ? 4000000 : 2000000);
            while (mono_ns() <= due) {
            }
        }
        solo_runs += k % 3 == 2;
        threadpool_run(pool, run);
        uint32_t mine = on_caller.load() - before;
        if (k % 3 == 2)
            solo_on_caller += mine;
        else if (k % 3 == 0)
            woken_tasks += POOL_RUN_TASKS - mine;
        else
            one_gap_woken += POOL_RUN_TASKS - mine;
    }
    threadpool_delete(pool);
    // A spurious wake-up may let a worker take a task now and then; woken
    // workers would take a third or more.
    EXPECT_GE(solo_on_caller, solo_runs * POOL_RUN_TASKS * 9 / 10);
    // The batches that follow at once are shared.
    EXPECT_GT(woken_tasks, 20u);
    EXPECT_GT(one_gap_woken, 10u);
}

struct thread_log {
    pthread_mutex_t lock;
    std::vector<pthread_t> seen;
};

void log_thread(void *arg)
{
    thread_log *log = static_cast<thread_log *>(arg);
    int64_t end = mono_ns() + 20000;
    while (mono_ns() < end) {
    }
    pthread_mutex_lock(&log->lock);
    pthread_t me = pthread_self();
    if (std::none_of(log->seen.begin(), log->seen.end(),
                     [me](pthread_t t) { return pthread_equal(t, me); }))
        log->seen.push_back(me);
    pthread_mutex_unlock(&log->lock);
}

TEST(PoolThreads, NoMoreThreadsTakeTasksThanThereAreCores)
{
    // Four workers on two cores: one worker and the caller share the work,
    // the others stay parked until the pool is deleted.
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &two);
            n++;
        }
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "needs two cores";
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    threadpool *pool = threadpool_create(4);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    thread_log log{PTHREAD_MUTEX_INITIALIZER, {}};
    pool_task run[POOL_RUN_TASKS];
    for (pool_task &t : run)
        t = {log_thread, &log};
    for (int k = 0; k < 50; k++)
        threadpool_run(pool, run);
    threadpool_delete(pool);
    EXPECT_LE(log.seen.size(), 2u);
}

TEST(PoolThreads, IdlePoolShutsDown)
{
    // Workers asleep on wake must see the shutdown.
    for (int i = 0; i < 50; i++)
        threadpool_delete(threadpool_create(4));
}

TEST(PoolThreads, ParserGivesTheSameMessagesWithOneOrFourWorkers)
{
    const uint32_t r = 6, n = 16384, blocks = 120;
    synth_scene_config sc = synth_default_scene(12000000);
    sc.duration = double(n) * blocks / sc.samplerate;
    sc.aircraft = 20;
    sc.replies_per_second = 300;
    synth_reply *reps = nullptr;
    size_t count = synth_random_scene(&sc, &reps);
    ASSERT_GT(count, 0u);
    synth_config cfg = synth_default_config(sc.samplerate);
    cfg.noise_rms = sc.noise_rms;
    std::vector<uint16_t> all(size_t{n} * blocks);
    synth_render(&cfg, reps, count, 0, all.data(), all.size());
    free(reps);

    got one, four;
    adsb_parser *p1 = adsb_parser_create(r, 60, 0, 2, 10, 0, 1, 0, 1, 0xFF000000u, collect, &one);
    adsb_parser *p4 = adsb_parser_create(r, 60, 0, 2, 10, 0, 1, 0, 4, 0xFF000000u, collect, &four);
    for (uint32_t b = 0; b < blocks; b++) {
        adsb_parser_process(p1, all.data() + size_t{b} * n, n);
        adsb_parser_process(p4, all.data() + size_t{b} * n, n);
    }
    adsb_parser_delete(p1);
    adsb_parser_delete(p4);
    EXPECT_GT(one.msgs.size(), 100u);
    EXPECT_EQ(one.msgs, four.msgs);
    EXPECT_EQ(one.timestamps, four.timestamps);
}
