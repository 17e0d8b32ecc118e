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

// Clock of the pool in the solo test: a task lasts 20 us on it, and a gap
// is what the test adds, however loaded the machine.
std::atomic<int64_t> test_clock{1000000000};

int64_t test_clock_ns()
{
    return test_clock.load();
}

struct timed_task {
    pthread_t caller;
    int32_t workers;                     // the pool's active workers
    std::atomic<int32_t> on_workers{0};  // tasks run by workers in this batch
    std::atomic<bool> shared{false};     // the batch must be shared
    std::atomic<bool> held{false};       // a caller task has waited
    std::atomic<bool> not_all_woke{false};
};

// A task of a batch that must be shared waits until every worker has
// started one (or 10 s have passed): the batch woke them all, and each
// sleeps again after it. In a solo batch, the caller's first task gives a
// wrongly woken worker 2 ms to take one.
void timed(void *arg)
{
    timed_task *t = static_cast<timed_task *>(arg);
    test_clock.fetch_add(20000);
    bool shared = t->shared.load();
    if (!pthread_equal(pthread_self(), t->caller)) {
        t->on_workers.fetch_add(1);
        if (!shared)
            return;
    } else if (!shared && t->held.exchange(true)) {
        return;
    }
    if (t->not_all_woke.load())
        return;
    int32_t want = shared ? t->workers : 1;
    int64_t give_up = mono_ns() + (shared ? 10000000000 : 2000000);
    while (t->on_workers.load() < want) {
        if (mono_ns() > give_up) {
            if (shared)
                t->not_all_woke.store(true);
            return;
        }
        sched_yield();
    }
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
    // on the caller while the workers sleep; one that follows at once, or
    // after a single long gap, or after a gap of only twice the batch,
    // wakes them.
    struct step {
        bool over_twice_the_bound; // the gap starts at twice pool->solo_ns
        int64_t gap_ns;
        bool solo;
    };
    const step steps[] = {
        {false, 0, false},
        {false, 10000000, false}, // one long gap
        {false, 10000000, true},
        {true, 1, true},          // just over twice the solo batch's 240 us
        {true, 0, false},         // twice is not enough
        {false, 10000000, false}, // the gap before was short
        {false, 10000000, true},
        {false, 0, false},
    };
    threadpool *pool = threadpool_create(4);
    pool->solo_min_gap_ns = 0;
    pool->clock_ns = test_clock_ns;
    timed_task arg;
    arg.caller = pthread_self();
    arg.workers = int32_t(pool->active);
    pool_task run[POOL_RUN_TASKS];
    for (pool_task &t : run)
        t = {timed, &arg};
    // The first batch follows a gap from the start of the clock.
    arg.held.store(true);
    threadpool_run(pool, run);
    int32_t solo_tasks = 0, solo_on_workers = 0;
    for (int round = 0; round < 20; round++) {
        for (const step &s : steps) {
            if (s.solo) {
                // A worker counts itself asleep under the pool's lock and
                // lets it go only in its wait: once the lock is had, every
                // worker waits.
                while (pool->sleepers.load() < int32_t(pool->active))
                    sched_yield();
                pthread_mutex_lock(&pool->lock);
                pthread_mutex_unlock(&pool->lock);
            }
            test_clock.fetch_add((s.over_twice_the_bound ? 2 * pool->solo_ns : 0) + s.gap_ns);
            arg.shared.store(!s.solo);
            arg.held.store(false);
            arg.on_workers.store(0);
            threadpool_run(pool, run);
            if (s.solo) {
                solo_tasks += POOL_RUN_TASKS;
                solo_on_workers += arg.on_workers.load();
            }
            ASSERT_FALSE(arg.not_all_woke.load())
                << "round " << round << ", gap " << s.gap_ns << ": not every worker woke";
        }
    }
    threadpool_delete(pool);
    // A spurious wake-up may let a worker take a task now and then; woken
    // workers would take some of every batch.
    EXPECT_LE(solo_on_workers, solo_tasks / 10);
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
