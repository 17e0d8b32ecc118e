// CPU target control: moves the real-valued settings.preamble_filter so that
// the processing time of the sample blocks approaches settings.cpu_target
// percent of the real time they cover, reacts to lost samples, and without a
// target switches one on for 60 seconds when losses pile up (safety net).
// The per-block step turns the real-valued filter into each block's integer
// filter by error diffusion.
//
// Both run on the thread that processes sample blocks, between blocks.
#pragma once

#include <cstdint>
#include <ctime>

struct adsb_parser;

// Processing time: seconds and nanoseconds, nanoseconds kept in 0..999 999 999.
struct cpu_time {
    int32_t tv_sec;
    int32_t tv_nsec;
};

// acc += t1 - t0, seconds and nanoseconds apart, then normalised (a negative
// nanosecond sum borrows from the seconds).
void cpu_time_add(cpu_time &acc, const timespec &t0, const timespec &t1);

// Process-wide controller state; all 0 at start.
extern int64_t next_cpu_adjust;   // next measurement; set to 0 at every run start
extern uint32_t recently_dropped; // samples lost since the last measurement
extern int64_t last_timestamp;    // sample index of the last measurement
extern float longterm_preamble;   // slow average of the preamble filter
extern float recover;             // recovery amount; only grows
extern int32_t recover_count;     // measurements that still add the recovery term
extern int64_t safety_net_reset;  // end of the loss window / safety-net period
extern uint32_t safety_net_drop_counter;
extern float error_sum;           // error accumulator of preamble_filter_step
extern int64_t last_block_start;  // sample index of the last call of manage_cpu

// Samples between two measurements: samplerate x 0.08f, truncated.
int64_t cpu_measure_interval(uint32_t samplerate);

// Start of a receiver run, whose sample clock starts again at 0: the loss
// window of the safety net starts afresh (as in a new process), and a
// safety-net period in force keeps what is left of its 60 seconds.
void cpu_target_run_start();

// Once per block before it is processed (sample callback), or once per file
// read. dropped: samples lost before the block (0 in file input). used:
// processing time since the last measurement; set to 0 when it measures. The
// current sample index is parser->decode_block_start. A measurement over 0 or
// fewer elapsed samples is skipped.
void manage_cpu(adsb_parser *parser, uint32_t dropped, cpu_time &used);

// Chooses the integer preamble filter (1..60) of one block from
// settings.preamble_filter, counts it in the active statistics record and sets
// it with adsb_parser_set_preamble_filter. Returns the filter chosen.
int preamble_filter_step(adsb_parser *parser);
