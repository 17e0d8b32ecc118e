// The sample file of file input, in reads of up to 16 MiB.
//
// A regular file is mapped one read ahead of the decoder and unmapped behind
// it, so memory stays at two reads whatever the file size:
//
//   file:  | read 0 | read 1 | read 2 | ...     8 388 608 samples each
//            ^mapped  ^mapped ahead on a thread  ^read ahead by the kernel
//
// Anything else (a pipe, a device) is read into two buffers in turn, the
// next read on a thread of its own while the current one is decoded. Nothing
// here blocks a stop request: a pipe without a writer, or one that sends
// nothing, is waited for in short polls that look at do_exit.
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr uint32_t FILE_READ_SAMPLES = 8388608; // 16 MiB, one read

struct file_reader {
    int fd;
    bool mapped;          // regular file read through its mapping
    uint64_t offset;      // bytes consumed so far
    void *window;         // mapped: the current read, or null
    size_t window_bytes;
    void *ahead;          // mapped: the next read, mapped by the thread
    size_t ahead_bytes;
    int ahead_error;      // errno of mapping the next read; 0 when none
    void *behind;         // mapped: the read before, unmapped by the thread
    size_t behind_bytes;
    uint16_t *buf;        // read path: the current read
    uint16_t *spare;      // read path: the next read, or null (no overlap)
    uint16_t *own;        // the second buffer, allocated here
    pthread_t thread;     // reading into spare, or mapping the next window
    bool reading;
    uint32_t next_count;  // what the thread read
    int error;            // errno of a failed read; 0 when none
};

// Opens path for reading without blocking; buf (FILE_READ_SAMPLES samples)
// is the read path's first buffer. Returns false with errno set when it
// cannot be opened.
bool file_reader_open(file_reader *r, const char *path, uint16_t *buf);

// The next read: up to FILE_READ_SAMPLES samples at *samples, valid until the
// next call. Fewer than that only at the end of the input, on a failed read
// (error set) or a stop request. Returns the number of samples.
uint32_t file_reader_next(file_reader *r, const uint16_t **samples);

// Bytes of a regular file (for the progress line); 0 for anything else.
uint64_t file_reader_size(const file_reader *r);

// Unmaps, joins the read thread, closes; the caller keeps buf.
void file_reader_close(file_reader *r);
