// Samples for bulk transfers: what a completion takes from the stream (under
// the bus lock) and the filling of the buffer (outside it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "receiver_model.h"

struct sim_stream_job {
    sim_source_kind source;
    simrx_source_fn fn;
    void *user;
    std::shared_ptr<const std::vector<uint16_t>> file;
    uint16_t tone_amplitude;
    uint32_t tone_period;
    uint32_t burst_interval;
    uint32_t burst_rate;  // samples per second, to place the burst pulses
    int32_t gain_q16;     // deviation scale, 65536 = 1; 0 = unscaled
    int packing;
    uint64_t first_index;
    uint32_t samples;
    int length;           // bytes of the transfer
    int actual_length;    // bytes it reports
};

// Samples that fill a transfer of `length` bytes.
uint32_t sim_samples_in(int length, int packing);
// Takes the next samples of d's stream for a transfer (under the bus lock).
sim_stream_job sim_stream_take(rx_model *d, int length);
// Fills the transfer buffer; no lock held.
void sim_stream_fill(const sim_stream_job &job, unsigned char *buffer);
// Packs 8 samples per 12 bytes (count a multiple of 8).
void sim_pack(const uint16_t *samples, unsigned char *packed, uint32_t count);
