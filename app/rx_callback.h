// The two callbacks of a receiver run: sample blocks in from the driver's
// consumer thread, decoded messages out from a parser worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "cpu_target.h"

struct tarvik_transfer;

// Where the sample callback is; the main thread prints it when a run stalls.
enum rx_status : int32_t {
    RX_STATUS_IDLE = 0,         // not inside the callback
    RX_STATUS_ENTERED = 1,
    RX_STATUS_PROCESSING = 2,   // inside adsb_parser_process
    RX_STATUS_PROCESSED = 3,
    RX_STATUS_PERIOD_END = 4,   // ending a statistics period
    RX_STATUS_AFTER_PERIOD = 5,
};

// Changed only by exchange; read by the main thread without a lock.
extern std::atomic<int32_t> rx_callback_status;
// decode_block_start at the end of the last completed sample callback; 0 at
// start. Never reset between runs.
extern std::atomic<uint64_t> rx_callback_alive_timestamp;

// Processing time spent in the sample callback since the CPU target control
// last consumed it (manage_cpu resets it). Carries over between runs.
extern cpu_time mono_used;

// Sample callback handed to tarvik_start_rx; transfer->ctx is the run's
// adsb_parser. Returns do_exit, so a stop request ends streaming.
int rx_callback(tarvik_transfer *transfer);

// Message callback of a receiver run's parser; user points to a uint32_t
// holding the samples per chip. Runs on a parser worker, never twice at once.
void adsb_data_callback(const uint8_t *msg, int len, uint32_t address, float level,
                        float noise, uint64_t timestamp, void *user);

// The frame's 16-bit signal level for the writers, 1..65535, from the
// decoder's level and noise in the scale of rssi_mode (1 snr, else rms).
uint32_t signal_level(float level, float noise, int32_t rssi_mode);
