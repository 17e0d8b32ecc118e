// Decoding a sample file (or the built-in test signal) instead of a receiver.
#pragma once

#include <cstdint>

struct adsb_parser;

// Decodes settings.file_input to its end (the name "fake.test" decodes the
// built-in test signal), writes the summary to standard error and, with -S,
// the statistics file; runs cleanup. Returns the exit status: 0, or 1 when
// the file cannot be opened or the sample buffer cannot be allocated.
int file_input_run();

// End of input: the candidates of the last block are still waiting in the
// pipeline. Scans its envelope, decodes the block before it, rotates as a
// processing call does and decodes the last block, all on this thread.
void file_input_drain(adsb_parser *p);

// Message callback of the file-input parser: statistics and, with automatic
// gain, the gain histogram; writes no frames.
void parse_file_data_callback(const uint8_t *msg, int len, uint32_t address, float level,
                              float noise, uint64_t timestamp, void *user);
