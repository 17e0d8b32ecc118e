#include "file_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adsb_parser.h"
#include "autogain.h"
#include "cpu_target.h"
#include "fake_signal.h"
#include "file_reader.h"
#include "file_replay.h"
#include "net.h"
#include "rx_callback.h"
#include "settings.h"
#include "stats.h"
#include "stats_json.h"
#include "stats_prometheus.h"
#include "whole_blocks.h"
#include "write_frame.h"

static constexpr uint32_t block_samples = 262144; // what the receiver delivers

void parse_file_data_callback(const uint8_t *msg, int len, uint32_t address, float level,
                              float noise, uint64_t timestamp, void *user)
{
    (void)len;
    (void)address;
    (void)timestamp;
    (void)user;
    stats_message_update(msg, level, noise);
    const int df = msg[0] >> 3;
    if (settings.autogain && (df == 11 || df == 17))
        autogain_histogram_update(level);
}

void file_input_drain(adsb_parser *p)
{
    for (uint32_t k = 0; k < PARSER_SLICES; k++)
        fetch_task_process(&p->fetch_tasks[k]);
    decode_task(p);

    adsb_parser_rotate(p);

    decode_task(p);
}

// Message counts of the whole input. Paced, statistics periods end as in a
// receiver run, and each completed record is added here before its reset.
struct input_totals {
    long long df_counts[32];
    int32_t max_aircraft_count;
};

static void totals_add(input_totals &t, const adsb_stats *s)
{
    for (int d = 0; d < 32; d++)
        t.df_counts[d] += s->df_counts[d];
    if (t.max_aircraft_count < s->max_aircraft_count)
        t.max_aircraft_count = s->max_aircraft_count;
}

static void write_summary(const input_totals &t, double seconds)
{
    const uint32_t always = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 11) | 0x003F0000u;
    long long total = 0;
    for (int d = 0; d < 32; d++) {
        if (t.df_counts[d] != 0 || (always >> d) & 1)
            fprintf(stderr, "DF%2d        : %9d\n", d, (int)t.df_counts[d]);
        total += t.df_counts[d];
    }
    fprintf(stderr, "Total       : %9lld\n", total);
    fprintf(stderr, "Max AC Count: %9d\n", t.max_aircraft_count);
    stats_write_json();
    stats_write_prometheus();
    fprintf(stderr, "Processing time used: %.3f s\n", seconds);
}

// Whole blocks on threads of their own (whole_blocks.h) give the same frames when
// nothing changes the parser between blocks: the filter stays, nothing is
// paced, and no network pass must run between blocks on this thread. What
// follows each decoded block (frames, the gain check) runs in order on the
// thread that decoded it.
static bool blocks_whole(const file_replay *replay)
{
    const float pf = settings.preamble_filter;
    return replay->pace <= 0 && !replay->network && settings.cpu_target < 0 && pf >= 1 &&
           pf <= 60 && pf == (float)(int)pf;
}

struct decoded_blocks {
    file_replay *replay;
    uint64_t bytes_done;
};

static void block_decoded(uint64_t end, void *user)
{
    decoded_blocks *d = (decoded_blocks *)user;
    write_frame(end);
    if (settings.autogain && (int64_t)end >= next_autogain)
        autogain_check((int64_t)end);
    d->bytes_done += (uint64_t)block_samples * sizeof(uint16_t);
    file_replay_after_block(d->replay, end, d->bytes_done);
}

// Decodes the input to its end or a stop request. Returns whether any block
// was processed; *drained, whether its blocks are all decoded already.
static bool decode_file(adsb_parser *parser, file_reader *reader, file_replay *replay,
                        input_totals &totals, cpu_time &processing, bool *drained)
{
    bool processed = false;
    cpu_time cpu = {0, 0};
    uint64_t bytes_done = 0;
    const bool whole = blocks_whole(replay);
    *drained = whole;
    decoded_blocks decoded = {replay, 0};
    while (!do_exit.load()) {
        const uint16_t *buf;
        const uint32_t n = file_reader_next(reader, &buf);
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        if (whole) {
            const uint32_t blocks = n / block_samples;
            for (uint32_t b = 0; b < blocks; b++)
                preamble_filter_step(parser);
            adsb_parser_process_blocks(parser, buf, blocks, block_samples, block_decoded,
                                       &decoded);
            processed = processed || blocks > 0;
        }
        for (uint32_t i = 0; !whole && i + block_samples <= n && !do_exit.load();
             i += block_samples) {
            if (file_replay_pace(replay, parser->rectify_block_start + block_samples, &t1)) {
                // The wait is not processing time.
                cpu_time_add(processing, t0, t1);
                cpu_time_add(cpu, t0, t1);
                clock_gettime(CLOCK_MONOTONIC, &t0);
            }
            adsb_parser_process(parser, buf + i, block_samples);
            processed = true;
            preamble_filter_step(parser);
            const int64_t ts = (int64_t)parser->decode_block_start;
            write_frame((uint64_t)ts);
            if (replay->pace > 0 && stats_next < ts) {
                stats_period_end();
                totals_add(totals, stats_done);
                stats_pickup();
            }
            if (settings.autogain && ts >= next_autogain)
                autogain_check(ts);
            bytes_done += (uint64_t)block_samples * sizeof(uint16_t);
            file_replay_after_block(replay, (uint64_t)ts, bytes_done);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        cpu_time_add(processing, t0, t1);
        cpu_time_add(cpu, t0, t1);
        manage_cpu(parser, 0, cpu);
        if (stats_active->max_aircraft_count < parser->aircraft_count)
            stats_active->max_aircraft_count = parser->aircraft_count;
        // A short read is the end of the input (or a failed read).
        if (n < FILE_READ_SAMPLES)
            break;
    }
    return processed;
}

int file_input_run()
{
    settings.samplerate = settings.mlat_freq * 1000000;
    uint32_t samples_per_chip = settings.samplerate / 2000000;
    next_autogain = 0;
    next_cpu_adjust = 0;
    const bool paced = settings.file_pace > 0;
    if (paced)
        stats_run_start(); // statistics periods of sample time, as in a run
    else
        stats_file_start();

    // Kept for the built-in signal and the read path; a mapped file never
    // touches it.
    const size_t bytes = (size_t)FILE_READ_SAMPLES * sizeof(uint16_t);
    uint16_t *buf = (uint16_t *)aligned_alloc(32, bytes);
    if (!buf) {
        fprintf(stderr, "Cannot allocate the sample buffer (%zu bytes)\n", bytes);
        cleanup();
        return 1;
    }

    // With -O the frames go out as from a receiver run.
    const adsb_message_callback callback =
        settings.file_output >= 0 ? adsb_data_callback : parse_file_data_callback;
    adsb_parser *parser = adsb_parser_create(
        (uint8_t)samples_per_chip, (int32_t)settings.timeout, settings.verbatim,
        (uint8_t)settings.fec_bits, (uint8_t)(int)settings.preamble_filter,
        settings.non_crc_preamble_filter, (uint8_t)settings.whitelist_threshold,
        settings.dx_mode, 4, settings.ignore_df_bitset, callback, &samples_per_chip);

    file_reader reader;
    bool opened = false;
    cpu_time processing = {0, 0};
    input_totals totals = {};
    bool processed = false;
    bool drained = false;
    if (strcmp(settings.file_input, "fake.test") == 0) {
        const uint32_t n = fake_signal_build(buf, samples_per_chip);
        adsb_parser_process(parser, buf, n);
        processed = true;
    } else {
        if (!file_reader_open(&reader, settings.file_input, buf)) {
            fprintf(stderr, "Error opening input file: %s\n", strerror(errno));
            adsb_parser_delete(parser);
            free(buf);
            cleanup();
            return 1;
        }
        opened = true;
        file_replay replay;
        file_replay_start(&replay, file_reader_size(&reader));
        file_replay_wait_for_clients(&replay);
        processed = decode_file(parser, &reader, &replay, totals, processing, &drained);
        file_replay_end(&replay);
    }

    const uint64_t end = parser->rectify_block_start;
    if (processed) {
        if (!drained)
            file_input_drain(parser);
        // What the drain delivered goes out as 5 ms of samples later.
        write_frame(parser->decode_block_start + (uint64_t)settings.flush_interval + 1);
    }
    const int error = opened ? reader.error : 0;
    if (opened)
        file_reader_close(&reader);
    free(buf);

    if (error != 0) {
        fprintf(stderr, "Error reading input file: %s\n", strerror(error));
        adsb_parser_delete(parser);
        cleanup();
        return 1;
    }
    stats_exchange(end);
    totals_add(totals, stats_done);
    write_summary(totals, (double)processing.tv_sec + (double)processing.tv_nsec * 1e-9);
    adsb_parser_delete(parser);
    cleanup();
    return 0;
}
