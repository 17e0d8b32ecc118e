// The watchdog of receiver mode, at the function level: it aborts once the
// main thread's stamp is more than 30 seconds old, stays quiet before, ends
// promptly on request, and the process goes on without it when its thread
// cannot be created.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "target_program.h"
#include "watchdog.h"

namespace {

int64_t now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// Backdates the last stamp and wakes the watchdog for an immediate check.
void age_stamp_and_wake(int64_t age)
{
    pthread_mutex_lock(&watchdog_mutex);
    watchdog_time = now_seconds() - age;
    pthread_cond_signal(&watchdog_cond);
    pthread_mutex_unlock(&watchdog_mutex);
}

// The threadsafe style runs the test binary again, which the kernel cannot
// do for a cross build's binary; under the emulator each test is a process
// of its own anyway, without other threads at the fork.
const char *death_test_style()
{
    return under_emulator() ? "fast" : "threadsafe";
}

TEST(WatchdogDeathTest, AbortsWhenTheStampIsOlderThan30Seconds)
{
    GTEST_FLAG_SET(death_test_style, death_test_style());
    EXPECT_DEATH(
        {
            ASSERT_TRUE(watchdog_start());
            age_stamp_and_wake(31);
            sleep(5); // the watchdog ends the process long before this
        },
        "FATAL: watchdog timed out, aborting process!");
}

TEST(WatchdogDeathTest, StaysQuietAt30SecondsAndStopsOnRequest)
{
    GTEST_FLAG_SET(death_test_style, death_test_style());
    EXPECT_EXIT(
        {
            if (!watchdog_start())
                _exit(3);
            age_stamp_and_wake(30); // not more than 30: no abort
            usleep(200000);
            age_stamp_and_wake(30);
            usleep(200000);
            const int64_t t0 = now_seconds();
            watchdog_stop(); // wakes it from its 10-second wait
            fprintf(stderr, "stopped after %lld s\n", (long long)(now_seconds() - t0));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "stopped after [01] s");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVIK_UNDER_SANITIZER 1
#endif

#ifndef TARVIK_UNDER_SANITIZER
// Child body: leaves no address space for a thread stack, then starts and
// stops the watchdog.
void start_without_room_for_a_thread()
{
    unsigned long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%lu", &pages) != 1)
        _exit(4);
    fclose(f);
    const rlim_t limit = (rlim_t)(pages * (unsigned long)sysconf(_SC_PAGESIZE)) + (1u << 20);
    rlimit rl;
    rl.rlim_cur = limit;
    rl.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        _exit(5);
    const bool running = watchdog_start();
    watchdog_stamp();
    watchdog_stop();
    fprintf(stderr, "went on, running=%d\n", running ? 1 : 0);
    _exit(0);
}
#endif

TEST(WatchdogDeathTest, GoesOnWithoutTheThreadWhenItCannotBeCreated)
{
#ifdef TARVIK_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    if (under_emulator())
        GTEST_SKIP() << "the emulator keeps address-space limits from the program";
    GTEST_FLAG_SET(death_test_style, death_test_style());
    EXPECT_EXIT(start_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
                "Cannot start the watchdog thread.*running without it(.|\n)*went on, running=0");
#endif
}

} // namespace
