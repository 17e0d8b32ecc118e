// The built-in test signal "fake.test": back-to-back DF 17 frames of one test
// aircraft, frame j carrying the message with bit j inverted (j < 112), the
// later frames intact.
//
// One frame is 240 chips of r samples (120 microseconds):
//   chips 0..15    preamble, high at 0, 2, 7, 9 (pulses at 0, 1, 3.5, 4.5 us)
//   chips 16..239  112 data bits, two chips each (pulse position)
// A high chip is 4095, 4095, 0, 0, ... from its first sample (a tone at a
// quarter of the sample rate); a low chip is r samples of 2048.
#pragma once

#include <cstdint>

// Index of the message bit the signal inverts in the current frame; starts at
// -1 and is never reset.
extern int32_t bad_bit;

// The test message: DF 17 with valid parity.
extern const uint8_t fake_test_message[14];

// Writes the signal for samples_per_chip r (6, 10 or 12) into out, which must
// hold 524 288 samples. Returns the sample count, (524 288 / r) x r.
uint32_t fake_signal_build(uint16_t *out, uint32_t r);
