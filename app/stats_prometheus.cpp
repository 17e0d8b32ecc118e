/*
 * Renders the running totals and the last period's record as metrics text. stats_write_prometheus
 * first adds the finished period to the totals, then has stats_prometheus_document format both
 * into a heap buffer, and passes a complete result to replace_file. The document's text goes
 * through put, which marks it as full at the first piece that does not fit and ignores what
 * follows. The formatting code therefore needs no checks of its own, and the outcome is either a
 * whole document or length 0.
 */
#include "stats_prometheus.h"

#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "replace_file.h"
#include "settings.h"
#include "stats_json.h"

// Of the whole process: only the main thread adds to it.
static stats_totals running;

// Call it once per completed period; a record added twice is counted twice.
void stats_totals_add(stats_totals *t, const adsb_stats *r)
{
    // The cast keeps a count beyond the signed range positive; without it, sign extension would
    // make the 64-bit sum go down.
    for (int d = 0; d < 32; d++)
        t->df_counts[d] += (uint32_t)r->df_counts[d];
    t->lost_buffers += r->lost_buffers;
    t->blocks += r->preamble_filter_count;
}

namespace {

// len stays below size, leaving room for the terminating null. Once full is set it is never
// cleared.
struct text {
    char *buf;
    size_t size;
    size_t len;
    bool full;
};

// The attribute makes the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 2, 3))) void put(text *t, const char *fmt, ...)
{
    if (t->full)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole piece needs, without the null. With 10 bytes left, a
    // piece of 10 characters loses its last one, so equality counts as not fitting. len is left
    // alone, and the cut piece is not part of the text.
    if (n < 0 || (size_t)n >= t->size - t->len) {
        t->full = true;
        return;
    }
    t->len += (size_t)n;
}

// Has to come before the samples of the same name, and once per name, as the text format requires.
void family(text *t, const char *name, const char *type, const char *help)
{
    put(t, "# HELP tarvik_adsb_%s %s\n# TYPE tarvik_adsb_%s %s\n", name, help, name, type);
}

void gauge(text *t, const char *name, const char *help, int decimals, double v)
{
    family(t, name, "gauge", help);
    put(t, "tarvik_adsb_%s %.*f\n", name, decimals, v);
}

void counter(text *t, const char *name, const char *help, unsigned long long v)
{
    family(t, name, "counter", help);
    put(t, "tarvik_adsb_%s %llu\n", name, v);
}

// A level object of the statistics file, its keys as the label "stat": min
// and max are the period's extremes, the percentiles interpolated in its
// 1 dB buckets. NaN in a period without DF 17 messages, where the
// statistics file shows 0. (A "quantile" label is for summaries only, and a
// summary needs a sum of the values, which the record does not keep.)
void levels(text *t, const char *name, const char *help, const uint32_t *buckets, float min,
            float max)
{
    family(t, name, "gauge", help);
    const quartiles q = get_quartiles(buckets, 90);
    // The same seven keys as in the statistics file. The extremes are the caller's, not the bucket
    // edges in q.
    const struct {
        const char *stat;
        float value;
    } rows[] = {{"min", min},   {"p5", q.p5}, {"q1", q.q1},  {"median", q.median},
                {"q3", q.q3}, {"p95", q.p95}, {"max", max}};
    for (const auto &row : rows) {
        // An empty period still writes all seven series, so none of them disappears from the file.
        if (q.total == 0)
            put(t, "tarvik_adsb_%s{stat=\"%s\"} NaN\n", name, row.stat);
        else
            put(t, "tarvik_adsb_%s{stat=\"%s\"} %.1f\n", name, row.stat, row.value);
    }
}

double seconds_of(const timeval &tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

} // namespace

size_t stats_prometheus_document(char *buf, size_t size, const stats_totals *tot,
                                 const adsb_stats *r, double seconds)
{
    text t = {buf, size, 0, false};

    family(&t, "messages_total", "counter", "Messages delivered, by downlink format.");
    // Formats with a count of zero are written too, so each series exists from the first file on.
    for (int d = 0; d < 32; d++)
        put(&t, "tarvik_adsb_messages_total{df=\"%d\"} %llu\n", d,
            (unsigned long long)tot->df_counts[d]);
    counter(&t, "sample_blocks_total", "Sample blocks decoded.",
            (unsigned long long)tot->blocks);
    counter(&t, "lost_buffers_total", "Sample blocks that reported lost samples.",
            (unsigned long long)tot->lost_buffers);

    rusage ru;
    // On failure the family is left out; a zero would look like a counter reset.
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        family(&t, "cpu_seconds_total", "counter", "CPU time of the process, by mode.");
        put(&t, "tarvik_adsb_cpu_seconds_total{mode=\"user\"} %.6f\n", seconds_of(ru.ru_utime));
        put(&t, "tarvik_adsb_cpu_seconds_total{mode=\"system\"} %.6f\n",
            seconds_of(ru.ru_stime));
    }

    levels(&t, "signal_level_db", "Signal level of the DF 17 messages of the last period.",
           r->rssi_buckets, r->rssi_min, r->rssi_max);
    levels(&t, "snr_db", "Signal-to-noise ratio of the DF 17 messages of the last period.",
           r->snr_buckets, r->snr_min, r->snr_max);
    levels(&t, "noise_level_db", "Noise level at the DF 17 messages of the last period.",
           r->noise_buckets, r->noise_min, r->noise_max);

    // Without readings in the period, the configured value stands in and no division by zero
    // occurs. Two readings with a sum of 39 give 19.5.
    gauge(&t, "gain", "RF gain (0..21), average over the last period.", 1,
          r->gain_count ? (double)r->gain_sum / r->gain_count : (double)settings.gain);
    gauge(&t, "preamble_filter", "Preamble filter, average over the blocks of the last period.",
          1,
          r->preamble_filter_count ? (double)r->preamble_filter_sum / r->preamble_filter_count
                                   : (double)settings.preamble_filter);
    gauge(&t, "aircraft_max", "Largest number of whitelisted aircraft in the last period.",
          0, (double)r->max_aircraft_count);
    gauge(&t, "sample_rate_hertz", "Sample rate.", 0, (double)settings.samplerate);
    gauge(&t, "period_seconds", "Sample time the last period covered.", 6, seconds);
    gauge(&t, "period_end_timestamp_seconds",
          "Wall-clock time the last period ended, since the epoch (0 for a sample file).",
          3, stats_now);
    // A complete document is never empty, so 0 is free to mean that it did not fit.
    return t.full ? 0 : t.len;
}

void stats_write_prometheus()
{
    const char *path = settings.stats_prometheus;
    if (!path)
        return;
    // Added before anything can fail: if this write is lost, the next file still includes the
    // period's counts. Without a path nothing is summed.
    stats_totals_add(&running, stats_done);
    const size_t size = 16384; // about 5 000 bytes needed
    char *buf = (char *)malloc(size);
    if (!buf) {
        fprintf(stderr, "Error writing %s: out of memory\n", path);
        return;
    }
    const size_t n = stats_prometheus_document(buf, size, &running, stats_done,
                                               stats_done_seconds);
    // replace_file is not called here, so an earlier file stays as it was.
    if (n == 0)
        fprintf(stderr, "Error writing %s: document too long\n", path);
    else
        replace_file(path, buf, n);
    free(buf);
}
