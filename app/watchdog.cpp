/*
 * A background thread compares the monotonic clock with the last stamp and aborts the process when
 * the stamp is too old. The stamp and the exit flag are shared under the mutex, and the condition
 * variable wakes the thread early for a stop. Stamps are valid only between watchdog_start, which
 * initialises the mutex, and watchdog_stop, which destroys it.
 */
#include "watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int64_t watchdog_time;
pthread_mutex_t watchdog_mutex;
pthread_cond_t watchdog_cond;
int32_t watchdog_exit;

static pthread_t watchdog_thread;
static bool watchdog_running;

static int64_t monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec;
}

int64_t watchdog_stamp()
{
    const int64_t now = monotonic_seconds();
    pthread_mutex_lock(&watchdog_mutex);
    watchdog_time = now;
    pthread_mutex_unlock(&watchdog_mutex);
    return now;
}

void *watchdog_entrypoint(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&watchdog_mutex);
    while (!watchdog_exit) {
        pthread_mutex_unlock(&watchdog_mutex);
        // Read before locking, so a stamp may be newer than now; the signed difference is then
        // negative and passes.
        const int64_t now = monotonic_seconds();
        timespec deadline;
        // The wait measures its deadline on the realtime clock by default; the age check stays
        // monotonic, so setting the clock cannot trigger it.
        clock_gettime(CLOCK_REALTIME, &deadline);
        pthread_mutex_lock(&watchdog_mutex);
        // An age of exactly 30 still passes, so the abort may come about 40 seconds after the last
        // stamp.
        if (now - watchdog_time > 30) {
            pthread_mutex_unlock(&watchdog_mutex);
            fprintf(stderr, "FATAL: watchdog timed out, aborting process!\n");
            abort();
        }
        if (watchdog_exit)
            break; // the stop came while the lock was free
        deadline.tv_sec += 10;
        // A signal, a spurious wake-up or the deadline all lead to the next check.
        pthread_cond_timedwait(&watchdog_cond, &watchdog_mutex, &deadline);
    }
    pthread_mutex_unlock(&watchdog_mutex);
    return nullptr;
}

bool watchdog_start()
{
    pthread_mutex_init(&watchdog_mutex, nullptr);
    pthread_cond_init(&watchdog_cond, nullptr);
    watchdog_exit = 0;
    // Must precede the thread, whose first check reads the stamp.
    watchdog_stamp();
    const int rc = pthread_create(&watchdog_thread, nullptr, watchdog_entrypoint, nullptr);
    watchdog_running = rc == 0;
    if (!watchdog_running)
        fprintf(stderr, "Cannot start the watchdog thread (%s), running without it\n",
                strerror(rc));
    return watchdog_running;
}

void watchdog_stop()
{
    pthread_mutex_lock(&watchdog_mutex);
    watchdog_exit = 1;
    pthread_cond_signal(&watchdog_cond);
    pthread_mutex_unlock(&watchdog_mutex);
    // The thread uses the mutex until it ends, so the join comes before the destruction.
    if (watchdog_running)
        pthread_join(watchdog_thread, nullptr);
    watchdog_running = false;
    pthread_mutex_destroy(&watchdog_mutex);
    pthread_cond_destroy(&watchdog_cond);
}
