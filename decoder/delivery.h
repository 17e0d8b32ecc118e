// Message delivery: measurement, timestamp, the one-microsecond merge queue
// and the hand-over of due messages to the message callback.
//
//   message_queue: [0 .. queue_count)  ascending first-queued order
//                  a record is due once timestamp + 2r <= end of the
//                  decoded block; due records leave from the front.
#pragma once

#include <cstddef>
#include <cstdint>

struct adsb_parser;
struct candidate;
struct envelope_shifts;

// Sums of the signal measurement over bits message bits from e, the first
// half of bit 0, at r entries a half (demod_kernels::signal_sums at that r).
typedef void (*signal_sums_fn)(const uint32_t *e, uint32_t bits, uint64_t *pulse,
                               uint64_t *quiet);
// Their scalar rule: pulse of max(e[2rk], e[2rk + r]), quiet of the min.
void signal_sums_reference(const uint32_t *e, uint32_t r, uint32_t bits, uint64_t *pulse,
                           uint64_t *quiet);

// Level and noise of a message of len bytes whose preamble starts at
// envelope, entry position of the decoded buffer, in the units the
// rectifier's scaling (decode_shifts) is undone to; the sums by the
// parser's signal_sums.
void measure_signal(const adsb_parser *p, const uint32_t *envelope, uint32_t position,
                    uint32_t len, float *level, float *noise);

// The same for an envelope buffer rectified with shifts, the sums by sums
// (null: the scalar rule).
void measure_signal_with(const adsb_parser *p, signal_sums_fn sums, envelope_shifts shifts,
                         const uint32_t *envelope, uint32_t position, uint32_t len,
                         float *level, float *noise);

// The rule measure_signal_with follows, entry by entry; kept for comparison
// in tests.
void measure_signal_reference(const adsb_parser *p, envelope_shifts shifts,
                              const uint32_t *envelope, uint32_t position, uint32_t len,
                              float *level, float *noise);

// Measures, timestamps and queues an accepted message, merging it with a
// queued detection of the same address within 2r samples. On allocation
// failure the message is dropped with a diagnostic.
void emit_message(adsb_parser *p, const candidate *c, const uint8_t *msg, uint32_t len,
                  uint32_t address, uint32_t weight);

// Advances decode_block_start past the decoded block and hands every due
// message, in queue order, to the parser's callback.
void deliver_messages(adsb_parser *p);

// Allocator of the queue array: 32-byte aligned, released with free().
// Replaceable so tests can exercise the failure path.
extern void *(*queue_allocate)(size_t bytes);
