// The recorder (-W <file>[:<seconds>]): what the receiver delivers, written
// to a file in the form file input reads (unsigned 16-bit little-endian
// samples), while decoding goes on.
//
// The sample callback copies each block into a bounded queue and never waits;
// a thread of its own writes the queue to the file:
//
//   sample callback --copy--> | slot | slot | ... 64 slots | --write()--> file
//                    head ^ (callback only)      tail ^ (writer only)
//
// A recording is one contiguous stretch of sample time. It ends, with a
// message naming the reason, the file and the samples written, when its
// duration is reached, when samples were lost, when the receiver run ends or
// a stop is requested, when the queue is full (the disk cannot keep up) or
// when a write fails; what was written stays a valid recording.
#pragma once

#include <cstdint>

// Opens settings.record_file (when set) and starts the writer thread. Returns
// false after writing a message when the file cannot be opened or the queue
// cannot be allocated.
bool recorder_open();

// Sample callback: one block of count samples, with the samples lost before
// it. Copies the block or ends the recording; never blocks.
void recorder_block(const uint16_t *samples, uint32_t count, uint64_t dropped);

// Ends the recording (no more blocks are taken); reason goes into the
// message. Does nothing when none is running or it has ended already.
void recorder_end(const char *reason);

// At exit: ends the recording, waits for the writer and closes the file.
void recorder_close();

// Whether a recording is being taken (the sample callback asks).
bool recorder_recording();
