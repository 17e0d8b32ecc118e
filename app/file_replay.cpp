/*
 * Ties decoding to the monotonic clock, runs network passes by sample count and draws the progress
 * line. The state lives in one file_replay: file_replay_start fills it, and the wait for clients
 * moves its start time forward, so it has to come before the first paced block. Then each block is
 * paced before decoding and followed by file_replay_after_block.
 */
#include "file_replay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net.h"
#include "settings.h"

static constexpr long slice_ns = 100000000; // a stop request is seen within this
static constexpr int client_wait_s = 10;

static double seconds_between(const timespec &a, const timespec &b)
{
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
}

static timespec plus_seconds(const timespec &t, double s)
{
    // The sum is taken in 64 bits and whole seconds are carried: 0.95 s plus 0.1 s is 1 050 000
    // 000 ns, so one second and 50 000 000 ns. s must not be negative, or tv_nsec could be too.
    const long long ns = (long long)t.tv_nsec + (long long)(s * 1e9);
    timespec r;
    r.tv_sec = t.tv_sec + (time_t)(ns / 1000000000);
    r.tv_nsec = (long)(ns % 1000000000);
    return r;
}

// Sleeps until the monotonic time due, or a stop request.
static void sleep_until(const timespec &due)
{
    while (!do_exit.load()) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = seconds_between(now, due);
        if (left <= 0)
            return;
        // With 0.25 s left this sleeps about 0.1, 0.1 and 0.05 s. A sleep cut short by a signal
        // just goes round the loop again.
        const timespec until = left * 1e9 > slice_ns ? plus_seconds(now, slice_ns * 1e-9) : due;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
}

void file_replay_start(file_replay *p, uint64_t file_bytes)
{
    *p = file_replay{};
    p->pace = settings.file_pace;
    p->network = settings.file_output >= 0 && !settings.write_stdout;
    p->next_pass = settings.samplerate;
    p->file_bytes = file_bytes;
    // show_progress divides by file_bytes, so an unknown size turns the line off.
    p->progress = file_bytes > 0 && isatty(STDERR_FILENO);
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    p->next_progress = plus_seconds(p->start, 1.0);
}

void file_replay_wait_for_clients(file_replay *p)
{
    if (!p->network)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec until = plus_seconds(now, client_wait_s);
    network_pass();
    while (!push_clients_connected() && !do_exit.load()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (seconds_between(now, until) <= 0) {
            fprintf(stderr, "Push clients not connected after %d s, decoding without them\n",
                    client_wait_s);
            break;
        }
        sleep_until(plus_seconds(now, 0.1));
        network_pass();
    }
    // Pacing counts from here.
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    p->next_progress = plus_seconds(p->start, 1.0);
}

bool file_replay_pace(file_replay *p, uint64_t end, timespec *from)
{
    if (p->pace <= 0)
        return false;
    // Due times count from the start, not from the previous block, so delays do not add up: after
    // a slow block the next ones run without waiting until they catch up. At 12 million samples
    // per second and pace 2, end 262 144 is due after 10.9 ms.
    const timespec due = plus_seconds(p->start, (double)end / (settings.samplerate * p->pace));
    clock_gettime(CLOCK_MONOTONIC, from);
    if (seconds_between(*from, due) <= 0)
        return false;
    sleep_until(due);
    return true;
}

static void show_progress(file_replay *p, const timespec &now, uint64_t ts, uint64_t bytes_done)
{
    const double elapsed = seconds_between(p->start, now);
    const double fraction = (double)bytes_done / (double)p->file_bytes;
    const double speed = (double)ts / settings.samplerate / elapsed;
    // A quarter done after 10 s leaves 10 x 0.75 / 0.25 = 30 s.
    const double left = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
    fprintf(stderr, "\r%5.1f %% of the file, %.1fx real time, %.0f s left\033[K",
            fraction * 100.0, speed, left);
    p->progress_shown = true;
}

void file_replay_after_block(file_replay *p, uint64_t ts, uint64_t bytes_done)
{
    if (p->network && ts >= p->next_pass) {
        network_pass();
        // Steps from the planned index, not from ts, so block sizes do not make the passes drift.
        p->next_pass += settings.samplerate;
    }
    if (!p->progress)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds_between(p->next_progress, now) < 0)
        return;
    show_progress(p, now, ts, bytes_done);
    p->next_progress = plus_seconds(now, 1.0);
}

void file_replay_end(file_replay *p)
{
    if (p->progress_shown)
        fprintf(stderr, "\r\033[K");
    p->progress_shown = false;
}
