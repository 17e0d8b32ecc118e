// Demodulator internals shared by its source files and its tests.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "adsb_parser.h"

struct demod_kernels;

// Entries past the end of each envelope buffer, never written, so that the
// vector reads of the screen and of the bit decisions at the last positions
// stay in bounds.
inline constexpr uint32_t ENVELOPE_PAD = 32;

// Allocator of the parser's memory (32-byte aligned blocks) and starter of
// its worker threads; replaceable so tests can exercise the failure paths,
// which end the process with status 1.
extern void *(*demod_aligned_alloc)(size_t alignment, size_t size);
extern int (*demod_thread_start)(pthread_t *thread, const pthread_attr_t *attr,
                                 void *(*body)(void *), void *arg);

// The monotonic clock in ns: the pool's gaps and the parser's task times.
int64_t demod_now_ns();

// The parser's memory, 32-byte aligned, or the process ends (a parser is
// never left half-built): filled with zeros, or (unfilled) left for the
// first writes, whose untouched pages take no memory.
void *demod_zalloc(size_t bytes);
void *demod_unfilled(size_t bytes);

// Slice k of a block of n samples searched with parser p: its place and
// its record arrays (any earlier ones released).
void fetch_task_allocate(fetch_task *t, adsb_parser *p, uint32_t k, uint32_t n);
void fetch_task_release(fetch_task *t);

// Kernel variant used by the pipeline, chosen once per process.
const demod_kernels *demod_active_kernels();

// Coefficient tables: four taps, then the sum of their absolute values.
extern const int32_t lpf_12msps[5], bpf_12msps[5];
extern const int32_t lpf_20msps[5], bpf_20msps[5];
extern const int32_t lpf_24msps[5], bpf_24msps[5];

// Rectifier with an explicit kernel variant (rectify_task uses the active one).
void rectify_with(adsb_parser *p, const demod_kernels *k);

// The rectifier in parts, as the pipeline runs it: the history copy first,
// then ranges of the block in any order or at the same time. Range i of
// ranges starts at rectify_range_start(n, ranges, i) and ends where range
// i + 1 starts (the last at n); a range may be empty.
void rectify_copy_history(adsb_parser *p);
// Its two halves: the work values and shifts, before any range runs (the
// last range overwrites the values it moves), and the envelope entries,
// before the first range runs, which alone reads them.
void rectify_carry_work_values(adsb_parser *p);
void rectify_copy_envelope_history(adsb_parser *p);
void rectify_range_with(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len);
// Samples before a block whose envelope its history holds, and those before
// them that settle the work values.
inline constexpr uint32_t RECTIFY_WARM_UP = 32;
// The history of a block rectified from the samples before it: entries
// [0, 240r) of envelope_fill and the work values carried into the block
// (centered and power [0, 16)), as the previous block leaves them. before
// holds the last 240r + RECTIFY_WARM_UP samples before the block.
void rectify_history_from(adsb_parser *p, const demod_kernels *k, const uint16_t *before);
uint32_t rectify_range_start(uint32_t n, uint32_t ranges, uint32_t i);
// Samples per kernel call of a range: its work values stay in the
// first-level cache instead of passing through block-sized arrays. Ranges
// are whole pieces; a block of fewer than one piece per range is one range.
inline constexpr uint32_t RECTIFY_PIECE = 2048;
// A range that also screens its positions into screen_fill with the
// parser's filter (screen true): positions [0, 240r + start + len - lead)
// for the first range, [240r + start - lead, ...) for the others, up to
// the next range's first or n for the last, none from n on;
// lead = rectify_screen_lead(r).
// The history must be in place and cleared after a gap before it runs.
// With screen, the range also makes the bit decisions of the slices
// (each slice's groups of 32 rows, as the search would) whose last entry
// read lies in it.
void rectify_range_screened(adsb_parser *p, const demod_kernels *k, uint32_t start, uint32_t len,
                            bool screen, fetch_task *slices, uint32_t slice_count);
uint32_t rectify_screen_lead(uint32_t r);
// Whether a range after the first of that start and length can screen.
bool rectify_range_screens(uint32_t r, uint32_t start, uint32_t len);

// Search of one slice with an explicit kernel variant (every candidate that
// passes the format test).
void fetch_task_with(fetch_task *task, const demod_kernels *k);

// Removes the candidates validate_may_deliver rejects, keeping the order.
// With a snapshot (the parser's snapshot_search) it screens the rest
// against it for the decoder (fetch_task::screened).
void fetch_drop_rejected(fetch_task *task);

// Words of bit decisions a search slice of slice_len positions needs
// (fetch_task::decisions, zero-filled when allocated).
uint32_t fetch_decision_words(uint32_t slice_len, uint32_t r);
// The first entry of a slice's decision rows and their count.
void fetch_decision_rows(uint32_t slice_start, uint32_t slice_len, uint32_t r, uint32_t *row0,
                         uint32_t *rows);

// adsb_parser_process with the scalar reference stages, one after the other
// on the calling thread: the same messages in the same order.
void adsb_parser_process_reference(adsb_parser *p, const uint16_t *samples, uint32_t n);

// Scalar reference forms of the rules, kept for comparison in tests.
void rectify_reference(adsb_parser *p);
void fetch_task_reference(fetch_task *task);
// The preamble screen of demod_kernels::screen at r, one position at a time.
void screen_reference(const uint32_t *e, uint32_t count, uint32_t r, uint32_t pf, uint32_t df17,
                      uint32_t accept, uint32_t *bits);
// The bit decisions of demod_kernels::decide_bits for phases below 2r; the
// other lanes of each group are 0.
void decide_bits_reference(const uint32_t *e, uint32_t rows, uint32_t r, uint32_t *words);
