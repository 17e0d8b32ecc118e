#include "rx_callback.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "adsb_parser.h"
#include "autogain.h"
#include "recorder.h"
#include "settings.h"
#include "stats.h"
#include "tarvik.h"
#include "write_frame.h"

std::atomic<int32_t> rx_callback_status{RX_STATUS_IDLE};
std::atomic<uint64_t> rx_callback_alive_timestamp{0};
cpu_time mono_used;

static void set_status(rx_status s)
{
    rx_callback_status.exchange(s);
}

uint32_t signal_level(float level, float noise, int32_t rssi_mode)
{
    double v;
    if (rssi_mode == 1) {
        // A signal-to-noise power ratio of 2^14 (42.1 dB) is full scale.
        v = std::sqrt((double)level * (1.0 / 16384.0) / (double)noise) * 65535.0;
    } else {
        // Envelope amplitude of 12-bit samples scaled to 16 bits.
        v = std::sqrt((double)level) * 65535.0 / 4095.0;
    }
    // Saturate before converting: a value past the 64-bit range (or NaN from a
    // zero noise) has no integer form, and wrapping would turn a very strong
    // frame into a weak one.
    if (!(v >= 1.0))
        return 1;
    if (v >= 65535.0)
        return 65535;
    return (uint32_t)(int64_t)v;
}

int rx_callback(tarvik_transfer *transfer)
{
    set_status(RX_STATUS_ENTERED);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);

    adsb_parser *parser = (adsb_parser *)transfer->ctx;
    const uint64_t dropped = transfer->dropped_samples;
    if (dropped != 0) {
        stats_active->lost_buffers++;
        if (settings.verbose >= 1)
            fprintf(stderr, "/!\\ Lost %llu samples /!\\\n", (unsigned long long)dropped);
    }
    // Keep the sample clock counting real time across the loss.
    parser->rectify_block_start += dropped;
    if (recorder_recording())
        recorder_block((const uint16_t *)transfer->samples, (uint32_t)transfer->sample_count,
                       dropped);

    manage_cpu(parser, (uint32_t)dropped, mono_used);
    preamble_filter_step(parser);

    set_status(RX_STATUS_PROCESSING);
    adsb_parser_process(parser, (const uint16_t *)transfer->samples,
                        (uint32_t)transfer->sample_count);
    set_status(RX_STATUS_PROCESSED);

    const uint64_t ts = parser->decode_block_start;
    write_frame(ts);

    if (stats_next < (int64_t)ts) {
        set_status(RX_STATUS_PERIOD_END);
        stats_period_end();
    }
    set_status(RX_STATUS_AFTER_PERIOD);
    if ((int64_t)stats_active->max_aircraft_count < (int64_t)parser->aircraft_count)
        stats_active->max_aircraft_count = parser->aircraft_count;

    if (settings.autogain && (int64_t)ts >= next_autogain)
        autogain_check(ts);

    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    cpu_time_add(mono_used, t0, t1);

    rx_callback_alive_timestamp.store(ts);
    // The main thread must see the new timestamp before the idle status.
#ifndef __SANITIZE_THREAD__
    // (The thread sanitizer does not model fences; the sequentially
    // consistent store and exchange around it give the same order.)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    set_status(RX_STATUS_IDLE);
    return do_exit.load();
}

void adsb_data_callback(const uint8_t *msg, int len, uint32_t address, float level,
                        float noise, uint64_t timestamp, void *user)
{
    (void)address;
    stats_message_update(msg, level, noise);
    const int df = msg[0] >> 3;
    if (settings.autogain && (df == 11 || df == 17))
        autogain_histogram_update(level);
    const uint32_t L = signal_level(level, noise, settings.rssi_mode);
    const uint8_t r = (uint8_t)*(const uint32_t *)user;
    append_frame(msg, (uint8_t)len, timestamp, r, L);
}
