// Reception statistics per period, in two records used in turn.
//
// The thread that processes sample blocks fills the record stats_active
// points to (the message callback on a parser worker, the per-block updates
// between blocks: never at the same time, so no lock). At a period end the
// two pointers are exchanged under stats_mutex and stats_now is stamped; the
// main thread then writes the completed record (stats_done) and resets it.
//
//   sample callback (per block)           main thread (once per second)
//   stats_next < ts ? stats_period_end()  stats_pickup(): stats_now != 0 ?
//     lock, swap, stats_now = wall clock    write file, reset stats_done,
//     unlock, stats_next += 60 s            stats_now = 0   (under the lock)
#pragma once

#include <pthread.h>

#include <cstdint>

struct adsb_stats {
    uint32_t rssi_buckets[90];  // DF 17 signal level, 1 dB per bucket
    float rssi_max;             // 0 after a reset
    float rssi_min;             // 91 after a reset
    uint32_t snr_buckets[90];
    float snr_max;
    float snr_min;
    uint32_t noise_buckets[90];
    float noise_min;            // note: minimum first for the noise
    float noise_max;
    int32_t df_counts[32];      // delivered messages per downlink format
    int32_t max_aircraft_count;
    uint32_t gain_sum;          // gain after each automatic gain check
    uint32_t gain_count;
    uint32_t lost_buffers;      // blocks that reported lost samples
    uint32_t preamble_filter_sum;
    uint32_t preamble_filter_count;
    uint32_t preamble_filter_buckets[61];
};
static_assert(sizeof(adsb_stats) == 375 * 4, "375 32-bit fields");

extern adsb_stats stats1, stats2;
extern adsb_stats *stats_active; // being filled; starts at stats1
extern adsb_stats *stats_done;   // completed; starts at stats2

// Guards the exchange of the two pointers and stats_now. Statically
// initialised, so it is usable at any time; pthread_mutex_init/destroy on it
// (after the command line, at cleanup) are harmless.
extern pthread_mutex_t stats_mutex;
// Wall-clock time of the last period end (seconds since the epoch); 0 when no
// completed record waits to be written.
extern double stats_now;
// Sample index at which the current period ends.
extern int64_t stats_next;
// Sample index at which the current period began.
extern int64_t stats_period_start;
// Sample time the completed record covers, in seconds (15 or 60 in a run;
// the input, or its last part, at the end of file input). Written and read
// with stats_done.
extern double stats_done_seconds;

// All fields 0, then the three minima 91.
void stats_reset(adsb_stats *s);

// Start of a receiver run: a completed record not yet picked up is written
// first (stats_pickup); then both records reset, and the first period ends
// after 15 seconds of samples (needs settings.samplerate). Not under the
// lock: call before streaming starts.
void stats_run_start();

// Start of file input: both records reset; the whole input is one period.
void stats_file_start();

// For every delivered message (both message callbacks): df_counts, and for
// DF 17 the level, noise and signal-to-noise histograms and extremes.
void stats_message_update(const uint8_t *msg, float level, float noise);

// Sample callback, when stats_next is below the current sample index: swaps
// the records under stats_mutex, stamps stats_now with the wall clock and
// moves stats_next on by 60 seconds of samples.
void stats_period_end();

// Main thread, once per second: under stats_mutex, when a completed record
// waits, writes the statistics file from it, resets it and clears stats_now.
void stats_pickup();

// End of file input at sample index end: swaps the records without the lock
// (no other thread runs); the input's statistics are then in stats_done,
// stats_now stays 0.
void stats_exchange(uint64_t end);
