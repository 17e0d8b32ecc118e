// The demodulator and decoder object: raw samples in, Mode S messages out.
//
// Each block passes three stages that run at the same time on the worker
// pool (and the calling thread), each on a different block:
//   block N   : eight ranges -> rectify into envelope_fill, screen its
//                positions and make the slices' bit decisions
//   block N-1 : ten slices   -> search envelope_scan, append candidates
//   block N-2 : decoder      -> validate candidates, deliver messages
//
// A file's blocks may instead go whole to the threads (whole_blocks.h).
//
// Envelope buffer (240r + n entries, r = samples_per_chip, n = block_samples):
//   [0 .. 240r)        history: last 240r entries of the previous block
//   [240r .. 240r+n)   this block
//   [240r+n .. +32)    padding, always zero (vector reads past the last position)
// Entry p of a block starting at clock S is the envelope at clock S - 240r + p.
#pragma once

#include <cstdint>

#include "whitelist_snapshot.h"

struct adsb_parser;
struct threadpool;

// One detected preamble with its message bits and parity syndrome.
struct candidate {
    uint8_t msg[14];          // bit 0 is the MSB of msg[0]
    uint32_t syndrome;        // computed parity XOR received parity, 24 bits
    uint32_t position;        // preamble start, index into the envelope buffer
    const uint32_t *envelope; // envelope value at that index
    // Level and noise of the first measured_len bytes, measured by the search
    // while the envelope was at hand; measured_len 0: not measured.
    // CANDIDATE_UNBUILT: only position is written, of a record the screened
    // search rejected on its address alone; the decoder builds the rest from
    // the envelope if it has to validate it.
    uint32_t measured_len;
    float level, noise;
};

inline constexpr uint32_t CANDIDATE_UNBUILT = 0xFFFFFFFFu;

// One slice of a block's preamble search.
struct fetch_task {
    adsb_parser *parser;
    uint32_t slice_len;
    uint32_t slice_start;
    candidate *candidates;    // room for slice_len records
    uint32_t *decisions;      // fetch_decision_words(slice_len, r)
    uint32_t candidate_count;
    uint32_t slice_index;     // 0 .. PARSER_SLICES - 1
    // With screened set, the search checked the candidates against the
    // whitelist snapshot taken at insertion count snapshot_insertions:
    // checks[0 .. check_count) lists, ascending, the candidates the decoder
    // validates; any other candidate i is rejected unless miss_address[i]
    // was inserted since. Without it the decoder validates every candidate.
    uint32_t *checks;         // room for slice_len records
    uint32_t *miss_address;   // room for slice_len records
    uint32_t check_count;
    uint32_t screened;
    uint64_t snapshot_insertions;
};

// Envelope shift a buffer's entries were rectified with: the history
// entries [0, 240r) with the previous block's, the block's own with its own.
// The shift follows the preamble filter, which may change between blocks.
struct envelope_shifts {
    uint32_t history;
    uint32_t block;
};

// How a buffer's preamble screen bits were made while it was rectified:
// the search uses them only when its own filter, format set and kernels
// are the same (the decisions only when the kernels are). pf 0: neither.
struct screen_stamp {
    const void *kernels;
    uint32_t pf;
    uint32_t accept;
    // The bit decisions of the slices that search the buffer are made too.
    uint32_t decided;
};

// One message waiting for its merge window to close.
struct decoded_message {
    uint8_t msg[16];
    uint32_t len;             // 7 or 14
    uint64_t timestamp;       // sample index
    uint32_t address;
    float level;
    float noise;
    uint32_t weight;          // 0..112, ranks duplicates
};

// Called for each delivered message, one call at a time, from a worker
// thread or from the thread in adsb_parser_process (which runs tasks too);
// msg is valid only during the call.
typedef void (*adsb_message_callback)(const uint8_t *msg, int len, uint32_t address,
                                      float level, float noise, uint64_t timestamp,
                                      void *user_data);

// Search slices of a block, and the most tasks a block's batch may have.
inline constexpr uint32_t PARSER_SLICES = 10;
inline constexpr uint32_t PARSER_TASKS = 24;

struct adsb_parser {
    const uint16_t *samples;
    int32_t *centered;          // 16 history + n
    int32_t *power;             // 16 history + n
    uint32_t *envelope_scan;    // 240r + n
    uint32_t *envelope_fill;
    uint32_t *envelope_decode;
    fetch_task *fetch_tasks;    // PARSER_SLICES
    fetch_task *decode_tasks;   // PARSER_SLICES
    uint32_t *whitelist_address;    // 6144
    uint32_t *whitelist_age;        // 6144
    uint32_t *whitelist_confidence; // 6144
    adsb_message_callback callback;
    uint32_t block_samples;
    int32_t aircraft_count;
    uint32_t samples_per_chip;
    uint32_t verbatim;
    uint32_t fec_bits;
    uint32_t whitelist_threshold;   // argument x 28
    uint32_t preamble_filter;       // 0..63
    uint32_t non_crc_preamble_filter;
    uint32_t dx_mode;
    uint32_t df_accept_mask;
    uint32_t df_ignore_mask;
    int32_t timeout;
    const int32_t *lpf;             // 4 taps, then sum of |taps|
    const int32_t *bpf;
    uint32_t bpf_shift;
    uint32_t power_shift;
    uint32_t envelope_shift;        // for the next block rectified
    envelope_shifts fill_shifts;    // rotated with the envelope buffers
    envelope_shifts scan_shifts;
    envelope_shifts decode_shifts;
    // The measurement's sums at this r (delivery.h); null: the scalar rule.
    void (*signal_sums)(const uint32_t *e, uint32_t bits, uint64_t *pulse, uint64_t *quiet);
    // Preamble screen of each envelope buffer, bit p % 32 of word p / 32 for
    // position p (block_samples / 32 + 2 words), rotated with the buffers.
    uint32_t *screen_fill;
    uint32_t *screen_scan;
    uint32_t *screen_decode;
    screen_stamp fill_screen;
    screen_stamp scan_screen;
    uint64_t rectify_block_start;
    uint64_t scan_block_start;
    uint64_t decode_block_start;
    void *user_data;
    int32_t queue_count;
    int32_t queue_capacity;
    decoded_message *message_queue; // released with free()
    threadpool *pool;
    // How long each task of the last block took, in ns: the slices, the
    // rectifier's ranges, the decoder (adsb_parser.cpp orders by it).
    int64_t task_ns[PARSER_TASKS];
    // Whitelist snapshots: the search reads snapshot_search while the
    // decoder takes snapshot_next at its end; they swap with the buffers.
    whitelist_snapshot *snapshot_search;
    whitelist_snapshot *snapshot_next;
    uint64_t whitelist_insertions;              // whitelist_insert calls so far
    uint32_t whitelist_recent[WHITELIST_RECENT]; // the latest of their addresses
    // A bit per hash of each address inserted since insertion count
    // recent_since[i], for the last RECENT_FILTERS snapshots taken, which
    // the search's candidates rest on: a clear bit rules an address out.
    // The filter of take t (0 for the parser's start) is t % RECENT_FILTERS.
    uint64_t recent_filter[RECENT_FILTERS][RECENT_FILTER_WORDS];
    uint64_t recent_since[RECENT_FILTERS];
    uint64_t recent_takes;
    // Buffers of adsb_parser_process_blocks (whole_blocks.h); null until
    // its first call.
    struct whole_blocks *whole;
};

// Downlink-format sets, bit d for DF d.
inline constexpr uint32_t DF_ACCEPT_BASE = 0xFF3F0831u;
inline constexpr uint32_t DF17_NEIGHBOURS = 0x02290002u;
inline constexpr uint32_t DF_INVALID = 0x00C0F7CEu;
// Address in the clear; parity plain, or for DF 11 overlaid with an
// interrogator code.
inline constexpr uint32_t DF_PLAIN_PARITY = 0x000E0800u;
// Parity field overlaid with the address: an undamaged syndrome is the address.
inline constexpr uint32_t DF_OVERLAY = 0xFF310031u;
// Correction is tried (and the non-CRC preamble test skipped): 11, 17, 18, 19
// and the values one bit away from 17.
inline constexpr uint32_t DF_CORRECTABLE = 0x022F0802u;

// Returns a parser whose workers wait for work. samples_per_chip must be 6,
// 10 or 12 (anything else aborts: a programming error). On allocation or
// thread failure it reports on standard error and ends the process with
// status 1. Builds the shared parity tables fec_bits needs; never create
// two parsers at the same time.
adsb_parser *adsb_parser_create(uint8_t samples_per_chip, int32_t timeout, uint8_t verbatim,
                                uint8_t fec_bits, uint8_t preamble_filter,
                                uint8_t non_crc_preamble_filter, uint8_t whitelist_threshold,
                                uint8_t dx_mode, uint8_t thread_count,
                                uint32_t ignore_df_bitset, adsb_message_callback callback,
                                void *user_data);

// Runs the three stages for one block of n raw samples and waits for them.
// Any 16-bit sample value is handled without undefined behaviour; values
// above 4095 (corrupt input) give wrapped, meaningless envelope values.
void adsb_parser_process(adsb_parser *parser, const uint16_t *samples, uint32_t n);

// Step after a block: envelope_fill -> envelope_scan -> envelope_decode ->
// envelope_fill (each with its shifts), fetch_tasks <-> decode_tasks, and
// the sample clock moves down the pipeline. adsb_parser_process does this itself; the drain at the
// end of a file calls it between its stages.
void adsb_parser_rotate(adsb_parser *parser);

void adsb_parser_set_preamble_filter(adsb_parser *parser, uint8_t preamble_filter,
                                     uint8_t non_crc_preamble_filter);

void adsb_parser_delete(adsb_parser *parser);

// Pipeline stages, each run by the pool on one pointer. fetch_task_process
// searches its slice and drops the candidates the decoder would reject
// whatever its whitelist holds.
void rectify_task(void *parser);
void fetch_task_process(void *task);

// The search of one slice for r = 6, 10, 12 (fetch_task_process dispatches
// on the parser's samples_per_chip).
void fetch_samples_6(fetch_task *task);
void fetch_samples_10(fetch_task *task);
void fetch_samples_12(fetch_task *task);
void decode_task(void *parser);
