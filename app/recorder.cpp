#include "recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"

// A recording passes 2 GiB in 90 seconds at 12 MSPS; on 32-bit systems
// writing past that needs large-file offsets (the build sets them).
static_assert(sizeof(off_t) == 8, "recordings beyond 2 GiB cannot be written");

static constexpr uint32_t slot_count = 64;       // 32 MiB: 0.7 s at 24 MSPS
static constexpr uint32_t slot_samples = 262144; // the largest block a receiver delivers

enum : int32_t { RECORDER_OFF = 0, RECORDER_RECORDING = 1, RECORDER_ENDING = 2 };

struct recorder {
    int fd = -1;
    std::atomic<int32_t> state{RECORDER_OFF};
    std::atomic<const char *> reason{nullptr};
    uint16_t *slots = nullptr;        // slot_count x slot_samples
    uint32_t lengths[slot_count];     // samples in each slot
    std::atomic<uint64_t> head{0};    // slots published by the sample callback
    std::atomic<uint64_t> tail{0};    // slots written
    sem_t wake;                       // one post per slot and one at the end
    pthread_t thread;
    bool thread_started = false;
    uint64_t queued = 0;              // samples taken (sample callback)
    uint64_t limit = 0;               // samples to take; 0 without a duration
    uint64_t written = 0;             // samples in the file (writer)
    char error_text[128];
};

static recorder rec;

bool recorder_recording()
{
    return rec.state.load(std::memory_order_relaxed) == RECORDER_RECORDING;
}

// The first reason wins; the writer is woken to finish.
static void end_with(const char *reason)
{
    int32_t expected = RECORDER_RECORDING;
    if (!rec.state.compare_exchange_strong(expected, RECORDER_ENDING))
        return;
    rec.reason.store(reason);
    sem_post(&rec.wake);
}

void recorder_end(const char *reason)
{
    end_with(reason);
}

// Writes all of it; false with errno set when a write fails. *done counts the
// bytes that reached the file.
static bool write_all(int fd, const char *data, size_t n, size_t *done)
{
    *done = 0;
    while (*done < n) {
        const ssize_t w = write(fd, data + *done, n - *done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        *done += (size_t)w;
    }
    return true;
}

// Writes one slot; on failure ends the recording with the system's error text
// and cuts the file back to whole samples.
static bool write_slot(uint64_t index)
{
    uint16_t *s = rec.slots + (size_t)(index % slot_count) * slot_samples;
    const uint32_t n = rec.lengths[index % slot_count];
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < n; i++)
            s[i] = (uint16_t)((s[i] >> 8) | (s[i] << 8));
    }
    size_t done;
    const bool ok = write_all(rec.fd, (const char *)s, (size_t)n * 2, &done);
    rec.written += done / 2;
    if (ok)
        return true;
    snprintf(rec.error_text, sizeof rec.error_text, "%s", strerror(errno));
    if (done % 2 != 0 && ftruncate(rec.fd, (off_t)(rec.written * 2)) != 0) {
        // Nothing more to do: the file then ends in half a sample.
    }
    end_with(rec.error_text);
    return false;
}

static void *recorder_threadproc(void *)
{
    bool failed = false;
    while (true) {
        while (sem_wait(&rec.wake) != 0 && errno == EINTR) {
        }
        const bool ending = rec.state.load() != RECORDER_RECORDING;
        const uint64_t head = rec.head.load();
        uint64_t tail = rec.tail.load(std::memory_order_relaxed);
        while (!failed && tail < head) {
            failed = !write_slot(tail);
            tail++;
            rec.tail.store(tail);
        }
        if (failed || (ending && tail == rec.head.load()))
            break;
    }
    fprintf(stderr, "Recording %s ended (%s): %llu samples written; decode it with -F %s -m %u\n",
            settings.record_file, rec.reason.load(), (unsigned long long)rec.written,
            settings.record_file, (unsigned)settings.mlat_freq);
    return nullptr;
}

bool recorder_open()
{
    if (!settings.record_file)
        return true;
    rec.head.store(0);
    rec.tail.store(0);
    rec.reason.store(nullptr);
    rec.queued = rec.limit = rec.written = 0;
    rec.fd = open(settings.record_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (rec.fd < 0) {
        fprintf(stderr, "Error opening recording file: %s\n", strerror(errno));
        return false;
    }
    rec.slots = (uint16_t *)malloc((size_t)slot_count * slot_samples * sizeof(uint16_t));
    if (!rec.slots || sem_init(&rec.wake, 0, 0) != 0) {
        fprintf(stderr, "Cannot allocate the recording queue\n");
        return false;
    }
    rec.state.store(RECORDER_RECORDING);
    rec.thread_started = pthread_create(&rec.thread, nullptr, recorder_threadproc, nullptr) == 0;
    if (rec.thread_started)
        pthread_setname_np(rec.thread, "recorder");
    if (!rec.thread_started) {
        rec.state.store(RECORDER_OFF);
        fprintf(stderr, "Cannot start the recording thread\n");
        return false;
    }
    return true;
}

void recorder_block(const uint16_t *samples, uint32_t count, uint64_t dropped)
{
    if (!recorder_recording())
        return;
    if (dropped != 0 && rec.queued != 0) {
        end_with("samples were lost");
        return;
    }
    if (rec.queued == 0 && settings.record_seconds > 0)
        rec.limit = (uint64_t)(settings.record_seconds * settings.samplerate);
    uint32_t take = count < slot_samples ? count : slot_samples;
    if (rec.limit != 0 && rec.limit - rec.queued < take)
        take = (uint32_t)(rec.limit - rec.queued);
    const uint64_t head = rec.head.load(std::memory_order_relaxed);
    if (head - rec.tail.load() >= slot_count) {
        end_with("the disk cannot keep up");
        return;
    }
    memcpy(rec.slots + (size_t)(head % slot_count) * slot_samples, samples,
           (size_t)take * sizeof(uint16_t));
    rec.lengths[head % slot_count] = take;
    rec.head.store(head + 1);
    sem_post(&rec.wake);
    rec.queued += take;
    if (rec.limit != 0 && rec.queued >= rec.limit)
        end_with("duration reached");
}

void recorder_close()
{
    if (!rec.thread_started)
        return;
    end_with("stop requested");
    pthread_join(rec.thread, nullptr);
    rec.thread_started = false;
    rec.state.store(RECORDER_OFF);
    close(rec.fd);
    rec.fd = -1;
    sem_destroy(&rec.wake);
    free(rec.slots);
    rec.slots = nullptr;
}
