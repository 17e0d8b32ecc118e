// Worker pool of a parser.
#include "threadpool.h"

#include "demod_internal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

void *(*demod_aligned_alloc)(size_t alignment, size_t size) = aligned_alloc;
int (*demod_thread_start)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                          void *) = pthread_create;

namespace {

[[noreturn]] void pool_fail(const char *what, int err)
{
    if (err)
        fprintf(stderr, "adsb_parser: %s failed (error %d)\n", what, err);
    else
        fprintf(stderr, "adsb_parser: %s failed\n", what);
    exit(1);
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
    pool->thread_count = thread_count;
    pool->threads = static_cast<pthread_t *>(
        demod_aligned_alloc(32, (thread_count * sizeof(pthread_t) + 31) & ~size_t{31}));
    if (!pool->threads)
        pool_fail("out of memory: worker pool allocation", 0);
    int err;
    if ((err = pthread_mutex_init(&pool->lock, nullptr)) != 0 ||
        (err = pthread_cond_init(&pool->wake, nullptr)) != 0 ||
        (err = pthread_mutex_init(&pool->done_lock, nullptr)) != 0 ||
        (err = pthread_cond_init(&pool->done, nullptr)) != 0)
        pool_fail("worker pool initialisation", err);
    for (uint32_t i = 0; i < thread_count; i++) {
        err = demod_thread_start(&pool->threads[i], nullptr, threadpool_threadproc, pool);
        if (err != 0)
            pool_fail("worker thread start", err);
    }
    return pool;
}

void threadpool_run(threadpool *pool, pool_task *tasks)
{
    // The order matters: a worker that sees next_task above 0 must find the
    // array and the count of unfinished tasks in place.
    pool->pending.exchange(POOL_RUN_TASKS);
    pool->tasks.exchange(tasks);
    pool->next_task.exchange(POOL_RUN_TASKS);

    pthread_mutex_lock(&pool->lock);
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);

    pthread_mutex_lock(&pool->done_lock);
    while (pool->pending.load() > 0 && !pool->shutdown.load())
        pthread_cond_wait(&pool->done, &pool->done_lock);
    pthread_mutex_unlock(&pool->done_lock);
}

void *threadpool_threadproc(void *arg)
{
    threadpool *pool = static_cast<threadpool *>(arg);
    for (;;) {
        int32_t t = pool->next_task.load();
        if (t > 0) {
            if (!pool->next_task.compare_exchange_strong(t, t - 1))
                continue;
            pool_task *run = pool->tasks.load();
            run[t - 1].fn(run[t - 1].arg);
            if (pool->pending.fetch_sub(1) == 1) {
                pthread_mutex_lock(&pool->done_lock);
                pthread_cond_broadcast(&pool->done);
                pthread_mutex_unlock(&pool->done_lock);
            }
            continue;
        }
        pthread_mutex_lock(&pool->lock);
        if (pool->shutdown.load()) {
            pthread_mutex_unlock(&pool->lock);
            return nullptr;
        }
        if (pool->next_task.load() == 0)
            pthread_cond_wait(&pool->wake, &pool->lock);
        pthread_mutex_unlock(&pool->lock);
    }
}

void threadpool_delete(threadpool *pool)
{
    pool->shutdown.exchange(1);
    pthread_mutex_lock(&pool->lock);
    pool->next_task.exchange(0);
    pthread_cond_broadcast(&pool->wake);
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
    free(pool->threads);
    pool->~threadpool();
    free(pool);
}
