// Per-format output buffers: frames collect here and are handed to the
// network side (broadcast) when a buffer is nearly full or old enough.
//
//   write_buffer: | avr 1200 | avr-strict 1200 | tkavr 1200 | beast 1200 |
//                   ^write_pos[0] ... next free byte of each
//
// Single writer at any time: the decoder appends while the parser runs and
// write_frame is called by the thread that called the parser, after it. No
// locks, no allocation; the only system calls are broadcast's sends.
#pragma once

#include <cstdint>

#include "formats.h"

inline constexpr int WRITE_BUFFER_SIZE = 1200;
// A buffer holding more than this after a write is broadcast at once; it
// leaves room for one more write of any format.
inline constexpr int WRITE_BUFFER_FILL = 1150;
static_assert(WRITE_BUFFER_FILL + FRAME_WRITE_MAX <= WRITE_BUFFER_SIZE);

extern char write_buffer[OUTPUT_FORMAT_COUNT][WRITE_BUFFER_SIZE];
extern char *write_pos[OUTPUT_FORMAT_COUNT];
// Timestamp (sample index) at which each buffer was last broadcast.
extern uint64_t last_send[OUTPUT_FORMAT_COUNT];
// 1 when a listener, push client or standard output uses the format.
extern int32_t format_active[OUTPUT_FORMAT_COUNT];

// Receives each flushed buffer; broadcast unless a test replaces it.
typedef void output_sink_fn(const char *data, uint32_t length, int format);
extern output_sink_fn *output_sink;

// Empties every buffer and zeroes last_send (start-up and the start of every
// receiver run, while nothing broadcasts; format_active is kept).
void write_buffers_reset();

// Appends one frame to the buffer of every active format (writer arguments as
// in formats.h) and broadcasts a buffer that is past the fill threshold or
// whose last broadcast is more than settings.flush_interval ticks before
// timestamp.
void append_frame(const uint8_t *msg, unsigned len, uint64_t timestamp,
                  unsigned samples_per_chip, unsigned level);

// Age check of every active buffer at the current sample index: one older
// than settings.flush_interval is broadcast, even when empty (length 0).
void write_frame(uint64_t timestamp);
