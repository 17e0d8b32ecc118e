/*
 * Turns the completed statistics record into JSON text and puts it in place of the previous file.
 * stats_write_json allocates one fixed buffer, build_document appends each part at a moving write
 * pointer, and replace_file receives the finished text with its length. Histograms are reduced to
 * percentiles by get_quartiles, which keeps no state and also serves the metrics writer. The
 * appends rely on the buffer size alone, so a new field has to fit in the room that is left.
 */
#include "stats_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replace_file.h"
#include "settings.h"
#include "stats.h"

// n may be at most 90, the size of c. Scaling the counts by 100 lets each percentile be found by
// comparing whole numbers, with no rounded ranks.
quartiles get_quartiles(const uint32_t *h, int n)
{
    quartiles q = {};
    // 100 x the cumulative counts: 32 bits overflow above 42 949 672 entries
    // (a day-long recording in file input is one period).
    uint64_t c[90];
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        total += h[i];
        c[i] = 100 * total;
    }
    q.total = (int32_t)total;
    if (total == 0)
        return q;

    static const uint32_t percent[5] = {5, 25, 50, 75, 95};
    float *out[5] = {&q.p5, &q.q1, &q.median, &q.q3, &q.p95};
    for (int k = 0; k < 5; k++) {
        const uint64_t want = total * percent[k];
        int i = 0;
        // Stops at the first bucket whose cumulative count reaches the wanted share. That bucket
        // is never empty, because an empty one repeats the count before it, so the division by
        // h[i] is sound. With 4 entries in bucket 3 and 4 in bucket 4, q1 wants 200, stops at c[3]
        // = 400 and gives 4 - 200/400 = 3.5.
        while (i < n - 1 && c[i] < want)
            i++;
        // Linear inside bucket i, which covers i..i+1.
        *out[k] = (float)((double)(i + 1) -
                          (double)(c[i] - want) / (100.0 * (double)h[i]));
    }
    int lo = 0, hi = n - 1;
    // Neither scan needs a bound: the total is not zero here, so a filled bucket exists.
    while (h[lo] == 0)
        lo++;
    while (h[hi] == 0)
        hi--;
    q.min = (float)lo;
    q.max = (float)(hi + 0.99);
    return q;
}

int sprintf_quartiles(char *out, const uint32_t *buckets, float min, float max)
{
    // The extremes printed are the caller's; q.min and q.max are only bucket edges and go unused.
    const quartiles q = get_quartiles(buckets, 90);
    return sprintf(out,
                   "{ \"min\": %4.1f, \"p5\": %4.1f, \"q1\": %4.1f, \"median\": %4.1f"
                   ", \"q3\": %4.1f, \"p95\": %4.1f, \"max\": %4.1f }",
                   min <= 90.0f ? min : 0.0f, q.p5, q.q1, q.median, q.q3, q.p95, max);
}

static const char documentation[] =
    ",\n\"documentation\": \"This file is written every 60 seconds and shows statistics "
    "over the last 60 second. The rssi, snr and noise buckets are 1 dB each. All rssi, "
    "snr and noise statistics and buckets are limited to DF17 messages. The timestamp "
    "this file was written is available in the now variable as seconds since epoch.\"";

// head brings the opening bracket and n must be at least 1. The closing bracket overwrites the
// terminating null, so the text is unterminated until the next append.
static char *put_buckets(char *p, const char *head, const uint32_t *b, int n)
{
    p += sprintf(p, "%s%4d", head, (int)b[0]);
    for (int i = 1; i < n; i++)
        p += sprintf(p, ",%4d", (int)b[i]);
    *p++ = ']';
    return p;
}

// Assembles the document into buf (65 536 bytes; it needs about 5 000) and
// returns its length.
static size_t build_document(char *buf, const adsb_stats *r)
{
    char *p = buf;
    p += sprintf(p, "{ \"now\": %.1f", stats_now);
    // A period without readings shows the configured gain, which also avoids dividing by zero.
    p += sprintf(p, ", \"gain\": %.1f",
                 r->gain_count ? (double)r->gain_sum / r->gain_count : (double)settings.gain);
    p += sprintf(p, ", \"preamble_filter\": %.1f",
                 r->preamble_filter_count
                     ? (double)r->preamble_filter_sum / r->preamble_filter_count
                     : (double)settings.preamble_filter);
    p += sprintf(p, ", \"samplerate\": %d", (int)(settings.samplerate / 1000000));
    p += sprintf(p, ",\n \"rssi\": ");
    p += sprintf_quartiles(p, r->rssi_buckets, r->rssi_min, r->rssi_max);
    p += sprintf(p, ",\n  \"snr\": ");
    p += sprintf_quartiles(p, r->snr_buckets, r->snr_min, r->snr_max);
    p += sprintf(p, ",\n\"noise\": ");
    p += sprintf_quartiles(p, r->noise_buckets, r->noise_min, r->noise_max);
    p += sprintf(p, ",\n\"df_counts\": [");
    for (int d = 0; d < 32; d++)
        p += sprintf(p, " %d,", r->df_counts[d]);
    // The loop leaves a comma after the last count; the bracket replaces it.
    p[-1] = ']';
    p += sprintf(p, ",\n\"max_aircraft_count\": %d", r->max_aircraft_count);
    p += sprintf(p, ", \"lost_buffers\": %u", r->lost_buffers);
    memcpy(p, documentation, sizeof(documentation) - 1);
    p += sizeof(documentation) - 1;
    p = put_buckets(p, ",\n\"rssi_buckets\": [", r->rssi_buckets, 90);
    p = put_buckets(p, ",\n\"snr_buckets\" : [", r->snr_buckets, 90);
    p = put_buckets(p, ",\n\"noise_buckets\" : [", r->noise_buckets, 90);

    const quartiles f = get_quartiles(r->preamble_filter_buckets, 61);
    // Rounded down to name the bucket: 4.7 prints as 4, where %4.0f alone would print 5.
    p += sprintf(p,
                 ",\n\"preamble_filter_stats\": { \"min\": %4.0f, \"p5\": %4.0f"
                 ", \"q1\": %4.0f, \"median\": %4.0f, \"q3\": %4.0f, \"p95\": %4.0f"
                 ", \"max\": %4.0f }",
                 f.min, floor(f.p5), floor(f.q1), floor(f.median), floor(f.q3),
                 floor(f.p95), floor(f.max));
    p = put_buckets(p, ",\n\"preamble_filter_buckets\" : [", r->preamble_filter_buckets, 61);
    p += sprintf(p, "\n}\n");
    return (size_t)(p - buf);
}

void stats_write_json()
{
    const char *path = settings.stats_json;
    if (!path)
        return;
    char *buf = (char *)malloc(65536);
    if (!buf) {
        fprintf(stderr, "Error writing %s: out of memory\n", path);
        return;
    }
    replace_file(path, buf, build_document(buf, stats_done));
    free(buf);
}
