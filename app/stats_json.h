// The statistics file: the completed statistics record as a small JSON
// document, written to "<path>.tmp" and then renamed over <path>, so a reader
// never sees a half-written file.
#pragma once

#include <cstdint>

// Percentile summary of a histogram whose bucket i covers i..i+1.
struct quartiles {
    float min;     // lowest non-empty bucket
    float p5;
    float q1;
    float median;
    float q3;
    float p95;
    float max;     // highest non-empty bucket + 0.99
    int32_t total; // sum of the buckets
};

// Summary of n buckets (90 for the levels, 61 for the preamble filter); all 0
// for an empty histogram.
quartiles get_quartiles(const uint32_t *h, int n);

// Writes the level object of a 90-bucket histogram at out (room for at least
// 128 bytes): the percentiles of buckets with the given extremes; a minimum
// above 90 (no DF 17 message since the reset) is written as 0. Returns the
// number of characters written.
int sprintf_quartiles(char *out, const uint32_t *buckets, float min, float max);

// Writes the record stats_done points to, to settings.stats_json (nothing
// when it is null), with stats_now as "now". Failures are reported on
// standard error and leave no partial file in place; no result. Called with
// stats_mutex held, or at the end of file input.
void stats_write_json();
