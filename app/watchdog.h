// Watchdog of receiver mode: aborts the process when the main thread has not
// stamped for more than 30 seconds (it hangs, for instance in a driver call).
#pragma once

#include <pthread.h>

#include <cstdint>

// Monotonic seconds of the main thread's last stamp; guarded by watchdog_mutex.
extern int64_t watchdog_time;
extern pthread_mutex_t watchdog_mutex;
extern pthread_cond_t watchdog_cond;
extern int32_t watchdog_exit;

// Initialises the lock, stamps and starts the watchdog thread. When the thread
// cannot be created a message is written and the process goes on without it;
// the result says whether it runs.
bool watchdog_start();

// Stores the monotonic clock's seconds in watchdog_time and returns them.
int64_t watchdog_stamp();

// Ends and joins the watchdog thread (if one runs) and destroys the lock.
void watchdog_stop();

// Body of the watchdog thread; checks every 10 seconds.
void *watchdog_entrypoint(void *arg);
