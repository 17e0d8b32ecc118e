// Worker pool of a parser: runs one batch of 12 tasks per block.
//
//   threadpool_run:  pending = 12, tasks = run, next_task = 12 (atomic
//                    exchanges, in that order), broadcast wake under lock,
//                    wait on done until pending is 0.
//   worker:          takes entry next_task - 1 by compare-and-swap (entries
//                    leave from the end), runs it, decrements pending; the
//                    worker that brings it to 0 broadcasts done under
//                    done_lock. With no work it re-checks next_task under
//                    lock before waiting on wake, so no wake-up is lost.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

inline constexpr int32_t POOL_RUN_TASKS = 12;
inline constexpr uint32_t POOL_MAX_THREADS = 4;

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
};

// Starts thread_count workers (0 means 1, above 4 means 4). On allocation or
// thread start failure reports on standard error and ends the process with
// status 1.
threadpool *threadpool_create(uint32_t thread_count);

// Publishes the 12 entries of tasks and waits until every one has finished
// (or the pool shuts down). The caller takes no task itself.
void threadpool_run(threadpool *pool, pool_task *tasks);

// Body of each worker; returns when the pool shuts down.
void *threadpool_threadproc(void *pool);

// Stops and joins the workers and releases the pool.
void threadpool_delete(threadpool *pool);
