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

static void unmap_window(file_reader *r)
{
    if (r->window)
        munmap(r->window, r->window_bytes);
    r->window = nullptr;
}

// Faults in the pages of the window that are not in the page cache, run by
// run; 0, or the errno of the advice. Cached pages are left to the decoder's
// first touch, which maps many per fault for about a third of the cost, off
// the serial path between blocks.
static int populate_uncached(void *w, size_t len)
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char in[read_bytes / 4096];
    const size_t pages = (len + page - 1) / page;
    if (pages > sizeof in || mincore(w, len, in) != 0)
        return madvise(w, len, MADV_POPULATE_READ) == 0 ? 0 : errno;
    for (size_t i = 0; i < pages;) {
        if (in[i] & 1) {
            i++;
            continue;
        }
        size_t end = i + 1;
        while (end < pages && !(in[end] & 1))
            end++;
        const size_t bytes = (end * page < len ? end * page : len) - i * page;
        if (madvise((char *)w + i * page, bytes, MADV_POPULATE_READ) != 0)
            return errno;
        i = end;
    }
    return 0;
}

static uint32_t next_window(file_reader *r, const uint16_t **samples)
{
    unmap_window(r);
    struct stat st;
    if (fstat(r->fd, &st) != 0) {
        r->error = errno;
        return 0;
    }
    if ((uint64_t)st.st_size <= r->offset)
        return 0;
    const uint64_t left = (uint64_t)st.st_size - r->offset;
    const size_t len = left < read_bytes ? (size_t)left : read_bytes;
    void *w = mmap(nullptr, len, PROT_READ, MAP_SHARED, r->fd, (off_t)r->offset);
    if (w == MAP_FAILED) {
        r->error = errno;
        return 0;
    }
    // What must still come from the disk is faulted in here: an I/O error
    // then is a result, not a SIGBUS in a worker. Kernels without this
    // advice read on first touch instead.
    const int err = populate_uncached(w, len);
    if (err != 0 && err != EINVAL) {
        r->error = err == EFAULT ? EIO : err;
        munmap(w, len);
        return 0;
    }
    r->window = w;
    r->window_bytes = len;
    r->offset += len;
    // The kernel reads the next window while this one is decoded.
    posix_fadvise(r->fd, (off_t)r->offset, (off_t)read_bytes, POSIX_FADV_WILLNEED);
    *samples = (const uint16_t *)w;
    return (uint32_t)(len / sizeof(uint16_t));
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
    unmap_window(r);
    if (r->reading)
        pthread_join(r->thread, nullptr);
    r->reading = false;
    free(r->own);
    r->own = r->spare = nullptr;
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}
