/*
 * Collects reception statistics in two records that swap roles. Messages add to the active record
 * until a period ends; the swap then leaves it in stats_done, where stats_pickup writes it out and
 * resets it. A nonzero stats_now marks a record as waiting, and stats_mutex covers both the swap
 * and the pickup. Period lengths are counted in samples, not wall time.
 */
#include "stats.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "settings.h"
#include "stats_json.h"
#include "stats_prometheus.h"

adsb_stats stats1, stats2;
adsb_stats *stats_active = &stats1;
adsb_stats *stats_done = &stats2;
pthread_mutex_t stats_mutex = PTHREAD_MUTEX_INITIALIZER;
double stats_now = 0.0;
int64_t stats_next = 0;
int64_t stats_period_start = 0;
double stats_done_seconds = 0.0;

void stats_reset(adsb_stats *s)
{
    memset(s, 0, sizeof(*s));
    // Starts above the top bucket so that the first reading up to 91 dB replaces it.
    s->rssi_min = 91.0f;
    s->snr_min = 91.0f;
    s->noise_min = 91.0f;
}

void stats_run_start()
{
    // A period that ended in the last second of the run before is written
    // now, before its record is cleared.
    stats_pickup();
    stats_reset(&stats1);
    stats_reset(&stats2);
    // A quarter of a minute: at 12 MHz the first period ends at sample 180,000,000.
    stats_next = (int64_t)60 * settings.samplerate / 4;
    stats_period_start = 0;
}

void stats_file_start()
{
    stats_reset(&stats1);
    stats_reset(&stats2);
    stats_period_start = 0;
}

// One value in dB into a 90-bucket histogram and its extremes. The bucket is
// clamped in floating point first: an infinite or undefined value (a noise of
// 0) has no integer form.
static void add_db(double v, uint32_t *buckets, float *min, float *max)
{
    if (v <= *min)
        *min = (float)v;
    if (v >= *max)
        *max = (float)v;
    int b;
    // Written as a negation so that NaN lands in bucket 0 too; it fails both comparisons above and
    // leaves the extremes alone.
    if (!(v >= 0.0))
        b = 0;
    else if (v > 89.0)
        b = 89;
    else
        b = (int)v;
    buckets[b]++;
}

void stats_message_update(const uint8_t *msg, float level, float noise)
{
    adsb_stats *s = stats_active;
    const int df = msg[0] >> 3;
    s->df_counts[df]++;
    if (df != 17)
        return;
    const double l = level, n = noise;
    // The small offset keeps log10 finite at zero: a level of 0 gives -100 dB, which counts in
    // bucket 0.
    add_db(10.0 * log10(l + 1e-10), s->rssi_buckets, &s->rssi_min, &s->rssi_max);
    add_db(10.0 * log10(n + 1e-10), s->noise_buckets, &s->noise_min, &s->noise_max);
    add_db(10.0 * log10(l / n + 1e-10), s->snr_buckets, &s->snr_min, &s->snr_max);
}

static double sample_seconds(int64_t samples)
{
    return settings.samplerate ? (double)samples / settings.samplerate : 0.0;
}

void stats_period_end()
{
    pthread_mutex_lock(&stats_mutex);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    adsb_stats *t = stats_active;
    // The record taken over here must already have been reset by stats_pickup, since nothing
    // clears it at the swap.
    stats_active = stats_done;
    stats_done = t;
    stats_now = (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
    // Must precede the update of stats_period_start and stats_next below, which still describe the
    // period just ended.
    stats_done_seconds = sample_seconds(stats_next - stats_period_start);
    pthread_mutex_unlock(&stats_mutex);
    stats_period_start = stats_next;
    stats_next += (int64_t)60 * settings.samplerate;
}

void stats_pickup()
{
    pthread_mutex_lock(&stats_mutex);
    if (stats_now != 0.0) {
        stats_write_json();
        stats_write_prometheus();
        stats_reset(stats_done);
        stats_now = 0.0;
    }
    pthread_mutex_unlock(&stats_mutex);
}

void stats_exchange(uint64_t end)
{
    adsb_stats *t = stats_active;
    stats_active = stats_done;
    stats_done = t;
    // With a start of 0, 24,000,000 samples at 12 MHz give 2 seconds.
    stats_done_seconds = sample_seconds((int64_t)end - stats_period_start);
}
