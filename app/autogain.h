// Automatic gain control: the levels of DF 11 and DF 17 messages collect in a
// histogram of half-decibel buckets; at fixed intervals of sample time a low
// and a high percentile are compared with two thresholds and the gain
// (settings.gain, 0..21) moves one step up or down. The histogram starts empty
// after every check.
//
// The histogram update runs in the message callback on a parser worker, the
// check on the sample-processing thread after the block; they never overlap.
#pragma once

#include <atomic>
#include <cstdint>

struct tarvik_device;

extern uint32_t autogain_buckets[160];      // bucket i: levels i/2..(i+1)/2 dB
extern uint32_t autogain_partial_sums[160]; // scratch of get_percentile
extern int64_t next_autogain;               // set to 0 at every run start
// The receiver a new gain is sent to; set by the receiver run while it
// streams, null otherwise (always null in file input). Written by the main
// thread, read by the thread that processes the blocks.
extern std::atomic<tarvik_device *> device_in_use;

// Sends a gain to the receiver; returns 0 on success, else a driver result
// code. The receiver run points autogain_send_gain at
// tarvik_set_linearity_gain and autogain_result_name at tarvik_error_name;
// while autogain_send_gain is null a new gain is only adopted.
typedef int (*autogain_gain_sender)(tarvik_device *device, uint8_t gain);
typedef const char *(*autogain_name_lookup)(int result);
extern autogain_gain_sender autogain_send_gain;
extern autogain_name_lookup autogain_result_name;

// One delivered DF 11 or DF 17 message of the given level.
void autogain_histogram_update(float level);

// The level below which p percent of the messages lie, in dB; -1 when the
// histogram is empty.
float get_percentile(float p);

// Called after a block when settings.autogain is on and T (the parser's
// decode_block_start) is not below next_autogain. Decides the gain; when it
// changes and device_in_use is set, sends it through autogain_send_gain and
// adopts it only when that succeeds; without a device it is adopted at once.
// Empties the histogram and counts the gain in the active statistics record.
// Returns the gain in force afterwards (settings.gain).
uint32_t autogain_check(int64_t T);
