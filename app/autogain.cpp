/*
 * Moves the receiver gain by single steps so that weak and strong messages stay near two
 * thresholds. autogain_histogram_update collects the levels; autogain_check turns them into two
 * percentiles through get_percentile, picks the next gain, empties the buckets for the next
 * interval and sets next_autogain to the sample time of the next check.
 */
#include "autogain.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "settings.h"
#include "stats.h"

uint32_t autogain_buckets[160];
uint32_t autogain_partial_sums[160];
int64_t next_autogain = 0;
std::atomic<tarvik_device *> device_in_use{nullptr};
autogain_gain_sender autogain_send_gain = nullptr;
autogain_name_lookup autogain_result_name = nullptr;

void autogain_histogram_update(float level)
{
    // Twice the decibel value of a power level, hence half-decibel steps: level 100 gives 40,
    // which is 20 dB. The small addend keeps log10 finite at level 0.
    const double v = 20.0 * log10((double)level + 1e-10);
    int i;
    // Negated so that NaN also lands in bucket 0 and never reaches the integer cast.
    if (!(v >= 0.0))
        i = 0;
    else if (v > 159.0)
        i = 159;
    else
        i = (int)v;
    autogain_buckets[i]++;
}

float get_percentile(float p)
{
    uint32_t sum = 0;
    for (int i = 0; i < 160; i++) {
        sum += autogain_buckets[i];
        autogain_partial_sums[i] = sum;
    }
    const uint32_t total = sum;
    if (total == 0)
        return -1.0f;
    double target = (double)total * p * 0.01;
    if (target < 0.0)
        target = 0.0;
    // The last partial sum equals total, so with this cap the search below ends inside the array.
    if (target > total)
        target = total;
    const uint32_t t = (uint32_t)target;
    int i = 0;
    while (autogain_partial_sums[i] < t)
        i++;
    double x = i;
    if (autogain_buckets[i] != 0)
        x = i + (target - autogain_partial_sums[i]) / autogain_buckets[i];
    return (float)(x * 0.5);
}

uint32_t autogain_check(int64_t T)
{
    if (settings.autogain_high_threshold < 1.0f) {
        settings.autogain_high_threshold = 64.0f;
        settings.autogain_low_threshold = 33.0f;
    }
    // Every half second during the first 8 seconds of a run, then every 2.
    if (T < (int64_t)8 * settings.samplerate)
        next_autogain = T + settings.samplerate / 2;
    else
        next_autogain = T + (int64_t)2 * settings.samplerate;

    if (settings.autogain_percent == 0.0f)
        settings.autogain_percent = 5.0f;
    const float pl = settings.autogain_percent;
    const float ph = 100.0f - settings.autogain_percent;
    const double top = get_percentile(ph);
    const double bottom = get_percentile(pl);
    const double low = settings.autogain_low_threshold;
    const double high = settings.autogain_high_threshold;

    // Signed, so that a step below gain 0 gives -1 and fails the range test instead of wrapping.
    // With thresholds 33 and 64 the gain falls when bottom exceeds 36 and top 65.5, and rises when
    // bottom is under 31.5.
    const int64_t old = settings.gain;
    int64_t next = old;
    if (bottom < 0.0)
        next = old + 1; // no message since the last check
    else if (top > high + 1.5 && bottom > low + 3.0)
        next = old - 1;
    else if (bottom < low - 1.5)
        next = old + 1;

    if (settings.verbose >= 4)
        fprintf(stderr, "bottom: %.1f top: %.1f\n", bottom, top);

    if (next >= 0 && next <= 21 && next != old) {
        if (settings.verbose >= 3)
            fprintf(stderr, "autogain setting gain: %d\n", (int)next);
        int result = 0;
        // Loaded once, so the null test and the call see the same pointer.
        tarvik_device *device = device_in_use.load();
        if (device && autogain_send_gain)
            result = autogain_send_gain(device, (uint8_t)next);
        if (result != 0) {
            if (settings.verbose >= 1)
                fprintf(stderr, "tarvik_set_linearity_gain() failed: %s (%d)\n",
                        autogain_result_name ? autogain_result_name(result) : "unknown",
                        result);
        } else {
            settings.gain = (uint32_t)next;
        }
    }

    memset(autogain_buckets, 0, sizeof(autogain_buckets));
    stats_active->gain_sum += settings.gain;
    stats_active->gain_count++;
    return settings.gain;
}
