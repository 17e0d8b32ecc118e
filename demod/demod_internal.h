// Demodulator internals shared by its source files and its tests.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "adsb_parser.h"

struct demod_kernels;

// Entries past the end of each envelope buffer, never written, so that a
// group of bit-extraction lanes at the last positions stays in bounds.
inline constexpr uint32_t ENVELOPE_PAD = 32;

// Allocator of the parser's memory (32-byte aligned blocks) and starter of
// its worker threads; replaceable so tests can exercise the failure paths,
// which end the process with status 1.
extern void *(*demod_aligned_alloc)(size_t alignment, size_t size);
extern int (*demod_thread_start)(pthread_t *thread, const pthread_attr_t *attr,
                                 void *(*body)(void *), void *arg);

// Kernel variant used by the pipeline, chosen once per process.
const demod_kernels *demod_active_kernels();

// Coefficient tables: four taps, then the sum of their absolute values.
extern const int32_t lpf_12msps[5], bpf_12msps[5];
extern const int32_t lpf_20msps[5], bpf_20msps[5];
extern const int32_t lpf_24msps[5], bpf_24msps[5];

// Rectifier with an explicit kernel variant (rectify_task uses the active one).
void rectify_with(adsb_parser *p, const demod_kernels *k);

// Search of one slice with an explicit kernel variant.
void fetch_task_with(fetch_task *task, const demod_kernels *k);

// Syndrome of candidate bytes as the search computes it: 56-bit below DF 16
// (DF 1 included), 112-bit from DF 16.
uint32_t candidate_syndrome(const uint8_t *msg, uint32_t df);

// Scalar reference forms of the rules, kept for comparison in tests.
void rectify_reference(adsb_parser *p);
void fetch_task_reference(fetch_task *task);
void fetch_data_reference(fetch_task *task, const uint32_t *e, uint32_t position, uint32_t df);
