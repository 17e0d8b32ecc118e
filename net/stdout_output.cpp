#include "stdout_output.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "settings.h"

namespace {

// head and tail count bytes since the start and never wrap in practice;
// their difference is what waits in the ring. All fields are guarded by lock.
struct stdout_ring {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER; // data or stop for the writer
    pthread_t thread;
    bool running = false;
    bool stuck = false; // left in a write at a stop, never to be restarted
    bool stopping = false;
    bool finished = false;
    bool reader_gone = false;
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t dropped = 0;  // frames
    uint64_t reported = 0; // dropped at the last report
    char data[STDOUT_RING_SIZE];
};

stdout_ring ring;

// Frames are whole lines ending in LF.
uint64_t frames_in(const char *data, uint64_t length)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < length; i++)
        n += data[i] == '\n';
    return n;
}

// A write that can take no bytes now: waits a little for room when someone
// else made the descriptor non-blocking; on EPIPE asks for the stop.
void write_failed(int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p = {STDOUT_FILENO, POLLOUT, 0};
        poll(&p, 1, 100);
    } else if (err == EPIPE) {
        if (settings.verbose >= 1)
            fprintf(stderr, "Standard output was closed by its reader, stopping\n");
        do_exit.store(1);
    }
}

bool write_retried(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// One write of the pending bytes up to the ring's end; the lock is held on
// entry and on return, and released during the write. False once the reader
// has gone.
bool write_some()
{
    const uint32_t at = (uint32_t)(ring.tail % STDOUT_RING_SIZE);
    uint64_t n = ring.head - ring.tail;
    if (n > STDOUT_RING_SIZE - at)
        n = STDOUT_RING_SIZE - at;
    pthread_mutex_unlock(&ring.lock);
    const ssize_t w = write(STDOUT_FILENO, ring.data + at, (size_t)n);
    const int err = w < 0 ? errno : 0;
    if (err != 0)
        write_failed(err);
    pthread_mutex_lock(&ring.lock);
    if (w > 0) {
        ring.tail += (uint64_t)w;
    } else if (err == EPIPE) {
        ring.reader_gone = true;
        ring.tail = ring.head;
        return false;
    } else if (err != 0 && !write_retried(err)) {
        // Not writable at all (closed descriptor, full disk): these are lost.
        ring.dropped += frames_in(ring.data + at, n);
        ring.tail += n;
    }
    return true;
}

// Without the writer (file input, where nothing is lost by waiting for the
// reader): the whole buffer at once, on the caller's thread.
void write_direct(const char *data, uint64_t length)
{
    while (length > 0) {
        const ssize_t w = write(STDOUT_FILENO, data, (size_t)length);
        if (w > 0) {
            data += w;
            length -= (uint64_t)w;
            continue;
        }
        const int err = w < 0 ? errno : EIO;
        write_failed(err);
        if (!write_retried(err)) {
            pthread_mutex_lock(&ring.lock);
            if (err == EPIPE)
                ring.reader_gone = true;
            ring.dropped += frames_in(data, length);
            pthread_mutex_unlock(&ring.lock);
            return;
        }
    }
}

void *stdout_writer_threadproc(void *)
{
    pthread_mutex_lock(&ring.lock);
    for (;;) {
        while (ring.head == ring.tail && !ring.stopping)
            pthread_cond_wait(&ring.wake, &ring.lock);
        if (ring.head == ring.tail || !write_some())
            break;
    }
    ring.finished = true;
    pthread_mutex_unlock(&ring.lock);
    return nullptr;
}

double monotonic_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

} // namespace

bool stdout_output_start()
{
    pthread_mutex_lock(&ring.lock);
    if (!ring.running && !ring.stuck) {
        ring.stopping = false;
        ring.finished = false;
        // Little stack: the writer only copies and writes.
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, 131072);
            ring.running =
                pthread_create(&ring.thread, &attr, stdout_writer_threadproc, nullptr) == 0;
            pthread_attr_destroy(&attr);
        }
    }
    const bool running = ring.running;
    pthread_mutex_unlock(&ring.lock);
    return running;
}

void stdout_output_put(const char *data, uint32_t length)
{
    pthread_mutex_lock(&ring.lock);
    if (ring.reader_gone) {
        // Nothing to count: the program is stopping.
    } else if (!ring.running && !ring.stuck) {
        pthread_mutex_unlock(&ring.lock);
        write_direct(data, length);
        return;
    } else if (!ring.running || ring.stopping ||
               STDOUT_RING_SIZE - (ring.head - ring.tail) < length) {
        ring.dropped += frames_in(data, length);
    } else {
        const uint32_t at = (uint32_t)(ring.head % STDOUT_RING_SIZE);
        const uint32_t first = length < STDOUT_RING_SIZE - at ? length : STDOUT_RING_SIZE - at;
        memcpy(ring.data + at, data, first);
        memcpy(ring.data, data + first, length - first);
        ring.head += length;
        pthread_cond_signal(&ring.wake);
    }
    pthread_mutex_unlock(&ring.lock);
}

void stdout_output_report()
{
    pthread_mutex_lock(&ring.lock);
    const uint64_t dropped = ring.dropped - ring.reported;
    ring.reported = ring.dropped;
    pthread_mutex_unlock(&ring.lock);
    if (dropped != 0 && settings.verbose >= 1)
        fprintf(stderr, "Standard output is not read fast enough: %llu frames dropped\n",
                (unsigned long long)dropped);
}

void stdout_output_stop()
{
    pthread_mutex_lock(&ring.lock);
    if (!ring.running) {
        pthread_mutex_unlock(&ring.lock);
        return;
    }
    ring.stopping = true;
    pthread_cond_signal(&ring.wake);
    double limit = 0; // set once a stop is requested
    while (!ring.finished) {
        pthread_mutex_unlock(&ring.lock);
        const timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
        if (do_exit.load() && limit == 0)
            limit = monotonic_now() + 1.0;
        pthread_mutex_lock(&ring.lock);
        if (limit != 0 && monotonic_now() > limit)
            break;
    }
    const bool finished = ring.finished;
    ring.running = false;
    ring.stuck = !finished;
    pthread_mutex_unlock(&ring.lock);
    if (finished)
        pthread_join(ring.thread, nullptr);
    else
        pthread_detach(ring.thread);
}
