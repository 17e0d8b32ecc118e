// Worker pool of a parser: runs one batch of tasks per block.
//
//   threadpool_run_tasks: pending = count, tasks = run, next_task = count
//                    (atomic exchanges, in that order), broadcast wake
//                    under lock if a worker sleeps, unless the batch is
//                    solo (this gap between batches and the one before
//                    both exceed solo_min_gap_ns and twice what the last
//                    batch would take on one thread: live input); then the
//                    caller takes tasks like a worker, and waits (a short
//                    spin, then on done) until pending is 0.
//   worker:          only the first `active` workers take tasks (as many
//                    as there are usable cores besides the caller's, at
//                    least 1); the others stay parked until shutdown. An
//                    active one takes entry next_task - 1 by compare-and-
//                    swap (entries leave from the end), runs it,
//                    decrements pending; the worker that brings it to 0
//                    broadcasts done under done_lock. With no work it spins
//                    briefly while batches follow each other closely and
//                    there are more than two cores, then counts itself in
//                    sleepers and re-checks next_task under lock before
//                    waiting on wake, so no wake-up is lost.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

inline constexpr int32_t POOL_RUN_TASKS = 12;
inline constexpr int32_t POOL_MAX_TASKS = 32;
inline constexpr uint32_t POOL_MAX_THREADS = 4;
// A batch that starts at least this long after the previous one ended may
// run on the caller alone (see threadpool_run_tasks).
inline constexpr int64_t POOL_SOLO_MIN_GAP_NS = 1000000;

struct pool_task {
    void (*fn)(void *);
    void *arg;
};

struct threadpool {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_mutex_t done_lock;
    pthread_cond_t done;
    pthread_t *threads;
    uint32_t thread_count;
    std::atomic<int32_t> shutdown;
    std::atomic<pool_task *> tasks;
    std::atomic<int32_t> next_task;
    std::atomic<int32_t> pending;
    std::atomic<int32_t> sleepers;   // active workers asleep on wake
    std::atomic<uint32_t> started;   // numbers the workers as they start
    pthread_cond_t park;             // parked workers wait here for shutdown
    uint32_t active;                 // workers that take tasks
    uint32_t cpus;                   // usable cores when the pool started
    // 1 while idle threads spin before sleeping: batches follow each other
    // closely (file input) and the threads have cores enough.
    std::atomic<int32_t> spin;
    uint32_t may_spin;
    int64_t last_end_ns;        // end of the previous batch
    int64_t solo_ns;            // bound on the previous batch's time on one thread
    int64_t last_gap_ns;        // between the two batches before
    int64_t solo_min_gap_ns;    // POOL_SOLO_MIN_GAP_NS; tests may lower it
    // Monotonic clock of the gaps and batch times, in ns; tests may put in
    // a clock they drive.
    int64_t (*clock_ns)();
};

// Starts thread_count workers (0 means 1, above 4 means 4). On allocation or
// thread start failure reports on standard error and ends the process with
// status 1.
threadpool *threadpool_create(uint32_t thread_count);

// Runs the count (1..POOL_MAX_TASKS) entries of tasks, the caller taking
// its share, and returns when every one has finished (or the pool shuts
// down). Tasks start in no fixed order; the last entries tend to start first.
void threadpool_run_tasks(threadpool *pool, pool_task *tasks, int32_t count);

// The same for POOL_RUN_TASKS entries.
void threadpool_run(threadpool *pool, pool_task *tasks);

// Threads that run tasks at once to some gain: the active workers and the
// caller, or 1 on one core.
uint32_t threadpool_threads(const threadpool *pool);

// Body of each worker; returns when the pool shuts down.
void *threadpool_threadproc(void *pool);

// Stops and joins the workers and releases the pool.
void threadpool_delete(threadpool *pool);
