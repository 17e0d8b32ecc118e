// Samples for bulk transfers: what a completion takes from the stream (under
// the bus lock) and the filling of the buffer (outside it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "receiver_model.h"

// Samples per piece of a prepared loop (a multiple of the packing group).
constexpr size_t sim_prepared_piece = 8192;

// A looped file as the endpoint sends it at one gain and packing, encoded
// piece by piece as the stream first reaches each. Only the device's one
// filling at a time touches the bytes.
struct sim_prepared_loop {
    std::shared_ptr<const std::vector<uint16_t>> file;
    int32_t gain_q16;
    int packing;
    uint16_t table[4096]; // output code of each input code
    std::unique_ptr<unsigned char[]> bytes;
    std::vector<uint8_t> ready; // per piece
};

struct sim_stream_job {
    sim_source_kind source;
    simrx_source_fn fn;
    void *user;
    std::shared_ptr<const std::vector<uint16_t>> file;
    std::shared_ptr<sim_prepared_loop> prepared; // for a file source
    simrx_completion_fn completion_fn;
    void *completion_user;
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
// Fills the transfer buffer; no lock held. Runs the completion hook first.
void sim_stream_fill(const sim_stream_job &job, unsigned char *buffer);
// The same bytes, always generated afresh (no hook, no prepared loop).
void sim_stream_generate(const sim_stream_job &job, unsigned char *buffer);
// Packs 8 samples per 12 bytes (count a multiple of 8).
void sim_pack(const uint16_t *samples, unsigned char *packed, uint32_t count);
