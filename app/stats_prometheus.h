// The metrics file (-M): the statistics in the Prometheus text exposition
// format, for a monitoring system to scrape (for example through a
// textfile collector). Written at the same moments as the statistics file,
// through "<path>.tmp" renamed into place.
//
// A period's record holds deltas; the counters (*_total) are their running
// sums over the life of the process, across periods and receiver runs, so
// that rates over any window work. Gauges describe the last period.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats.h"

// Running sums of the counted fields of every completed period.
struct stats_totals {
    uint64_t df_counts[32];
    uint64_t lost_buffers;
    uint64_t blocks; // sample blocks decoded (the preamble filter count)
};

// Adds the counts of the completed record r to t.
void stats_totals_add(stats_totals *t, const adsb_stats *r);

// Writes the document for the running sums t and the last period's record
// r, which covered seconds of sample time, into buf of size bytes; uses
// stats_now, the settings gain, preamble_filter and samplerate, and the
// process's CPU time. Returns its length, or 0 when it does not fit.
size_t stats_prometheus_document(char *buf, size_t size, const stats_totals *t,
                                 const adsb_stats *r, double seconds);

// Main thread, beside the statistics file (stats_mutex held, or at the end
// of file input): adds stats_done to the process's running sums and writes
// them with the period's gauges to settings.stats_prometheus. Nothing without
// -M. Failures are reported on standard error as for the statistics file.
void stats_write_prometheus();
