// Large files on 32-bit systems: offsets and sizes in 64 bits.
#define _FILE_OFFSET_BITS 64

#include "file_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "settings.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

static constexpr size_t read_bytes = (size_t)FILE_READ_SAMPLES * sizeof(uint16_t);
// How long a wait for a pipe's writer or data lasts before do_exit is seen.
static constexpr int poll_ms = 100;

bool file_reader_open(file_reader *r, const char *path, uint16_t *buf)
{
    *r = file_reader{};
    r->buf = buf;
    // Without O_NONBLOCK, opening a pipe waits for its writer, and a signal
    // handler installed with SA_RESTART cannot end that wait.
    r->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r->fd < 0)
        return false;
    struct stat st;
    r->mapped = std::endian::native == std::endian::little && fstat(r->fd, &st) == 0 &&
                S_ISREG(st.st_mode);
    if (!r->mapped) {
        // The second buffer lets a read overlap the decoding; without it the
        // reads simply do not overlap.
        r->own = (uint16_t *)aligned_alloc(32, read_bytes);
        r->spare = r->own;
    }
    return true;
}

uint64_t file_reader_size(const file_reader *r)
{
    struct stat st;
    if (!r->mapped || fstat(r->fd, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

// Reads up to one read's worth into buf, waiting in short polls, until it is
// full, the input ends, a read fails (r->error) or a stop is requested.
// Returns the number of whole samples.
static uint32_t read_samples(file_reader *r, uint16_t *buf)
{
    char *bytes = (char *)buf;
    size_t n = 0;
    while (n < read_bytes && !do_exit.load()) {
        pollfd p = {r->fd, POLLIN, 0};
        const int ready = poll(&p, 1, poll_ms);
        if (ready < 0 && errno != EINTR) {
            r->error = errno;
            break;
        }
        if (ready <= 0)
            continue;
        const ssize_t got = read(r->fd, bytes + n, read_bytes - n);
        if (got > 0) {
            n += (size_t)got;
            continue;
        }
        if (got == 0)
            break;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        r->error = errno;
        break;
    }
    const uint32_t count = (uint32_t)(n / sizeof(uint16_t));
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < count; i++)
            buf[i] = (uint16_t)((buf[i] >> 8) | (buf[i] << 8));
    }
    return count;
}

static void *read_threadproc(void *arg)
{
    file_reader *r = (file_reader *)arg;
    r->next_count = read_samples(r, r->spare);
    return nullptr;
}

static uint32_t next_read(file_reader *r, const uint16_t **samples)
{
    uint32_t n;
    if (r->reading) {
        pthread_join(r->thread, nullptr);
        r->reading = false;
        uint16_t *t = r->buf;
        r->buf = r->spare;
        r->spare = t;
        n = r->next_count;
    } else {
        n = read_samples(r, r->buf);
    }
    *samples = r->buf;
    // The next read runs while this one is decoded; only one thread touches
    // the descriptor at a time.
    if (n == FILE_READ_SAMPLES && r->error == 0 && r->spare)
        r->reading = pthread_create(&r->thread, nullptr, read_threadproc, r) == 0;
    return n;
}

// Maps and faults in the window at r->offset into r->ahead; an error, or the
// end of the file, leaves it empty (r->ahead_error says which).
static void map_ahead(file_reader *r)
{
    r->ahead = nullptr;
    r->ahead_bytes = 0;
    r->ahead_error = 0;
    struct stat st;
    if (fstat(r->fd, &st) != 0) {
        r->ahead_error = errno;
        return;
    }
    if ((uint64_t)st.st_size <= r->offset)
        return;
    const uint64_t left = (uint64_t)st.st_size - r->offset;
    const size_t len = left < read_bytes ? (size_t)left : read_bytes;
    void *w = mmap(nullptr, len, PROT_READ, MAP_SHARED, r->fd, (off_t)r->offset);
    if (w == MAP_FAILED) {
        r->ahead_error = errno;
        return;
    }
    // Fault the read in here: an I/O error then is a result, not a SIGBUS in
    // a worker. Kernels without this advice read on first touch instead.
    if (madvise(w, len, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
        r->ahead_error = errno == EFAULT ? EIO : errno;
        munmap(w, len);
        return;
    }
    r->ahead = w;
    r->ahead_bytes = len;
    r->offset += len;
    // The kernel reads the window after this one meanwhile.
    posix_fadvise(r->fd, (off_t)r->offset, (off_t)read_bytes, POSIX_FADV_WILLNEED);
}

static void *map_threadproc(void *arg)
{
    file_reader *r = (file_reader *)arg;
    if (r->behind)
        munmap(r->behind, r->behind_bytes);
    map_ahead(r);
    return nullptr;
}

static void unmap_window(file_reader *r)
{
    if (r->window)
        munmap(r->window, r->window_bytes);
    r->window = nullptr;
}

// The next window was mapped and faulted in on a thread of its own while
// this one was decoded, and the one before unmapped there: between two
// blocks there is only the hand-over. At most two windows are mapped.
static uint32_t next_window(file_reader *r, const uint16_t **samples)
{
    if (r->reading) {
        pthread_join(r->thread, nullptr);
        r->reading = false;
    } else {
        map_ahead(r);
    }
    // The current window is decoded: it goes now, on the thread if one starts.
    r->behind = r->window;
    r->behind_bytes = r->window_bytes;
    r->window = nullptr;
    if (r->ahead) {
        r->window = r->ahead;
        r->window_bytes = r->ahead_bytes;
        r->ahead = nullptr;
        *samples = (const uint16_t *)r->window;
        if (r->window_bytes == read_bytes)
            r->reading = pthread_create(&r->thread, nullptr, map_threadproc, r) == 0;
    } else if (r->ahead_error != 0) {
        r->error = r->ahead_error;
    }
    if (!r->reading && r->behind)
        munmap(r->behind, r->behind_bytes);
    return r->window ? (uint32_t)(r->window_bytes / sizeof(uint16_t)) : 0;
}

uint32_t file_reader_next(file_reader *r, const uint16_t **samples)
{
    *samples = nullptr;
    if (r->error != 0)
        return 0;
    return r->mapped ? next_window(r, samples) : next_read(r, samples);
}

void file_reader_close(file_reader *r)
{
    if (r->reading)
        pthread_join(r->thread, nullptr);
    r->reading = false;
    unmap_window(r);
    if (r->ahead)
        munmap(r->ahead, r->ahead_bytes);
    r->ahead = nullptr;
    free(r->own);
    r->own = r->spare = nullptr;
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}
