#include "file_input.h"

#include <pthread.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adsb_parser.h"
#include "autogain.h"
#include "cpu_target.h"
#include "fake_signal.h"
#include "net.h"
#include "settings.h"
#include "stats.h"
#include "stats_json.h"
#include "write_frame.h"

static constexpr uint32_t buffer_samples = 8388608; // 16 MiB, one read
static constexpr uint32_t block_samples = 262144;   // what the receiver delivers
static constexpr uint32_t read_piece = 524288;      // a stop request is seen between pieces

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

// Reads up to buffer_samples samples, appending until the buffer is full, the
// file ends, a read fails or a stop is requested. Returns the number read.
static uint32_t read_samples(FILE *f, uint16_t *buf)
{
    uint32_t n = 0;
    while (n < buffer_samples && !do_exit.load()) {
        const uint32_t want = buffer_samples - n < read_piece ? buffer_samples - n : read_piece;
        const size_t got = fread(buf + n, sizeof(uint16_t), want, f);
        n += (uint32_t)got;
        if (got < want)
            break;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < n; i++)
            buf[i] = (uint16_t)((buf[i] >> 8) | (buf[i] << 8));
    }
    return n;
}

// The next read runs on a thread of its own while the blocks of the current
// one are decoded, so reading costs no decoding time. Only one of the two
// threads touches the file at a time.
struct prefetch {
    FILE *file;
    uint16_t *buf;
    uint32_t count;
    pthread_t thread;
    bool running;
};

static void *prefetch_threadproc(void *arg)
{
    prefetch *p = (prefetch *)arg;
    p->count = read_samples(p->file, p->buf);
    return nullptr;
}

static void prefetch_start(prefetch *p, FILE *f, uint16_t *buf)
{
    p->file = f;
    p->buf = buf;
    p->count = 0;
    p->running = buf && pthread_create(&p->thread, nullptr, prefetch_threadproc, p) == 0;
}

// Returns the samples of the next read in *buf.
static uint32_t prefetch_finish(prefetch *p, FILE *f, uint16_t **buf, uint16_t *spare)
{
    if (p->running) {
        pthread_join(p->thread, nullptr);
        *buf = p->buf;
        return p->count;
    }
    *buf = spare; // no second buffer or no thread: read here
    return read_samples(f, spare);
}

void file_input_drain(adsb_parser *p)
{
    for (int k = 0; k < 10; k++)
        fetch_task_process(&p->fetch_tasks[k]);
    decode_task(p);

    adsb_parser_rotate(p);

    decode_task(p);
}

static void write_summary(double seconds)
{
    const adsb_stats *s = stats_done;
    const uint32_t always = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 11) | 0x003F0000u;
    long long total = 0;
    for (int d = 0; d < 32; d++) {
        if (s->df_counts[d] != 0 || (always >> d) & 1)
            fprintf(stderr, "DF%2d        : %9d\n", d, s->df_counts[d]);
        total += s->df_counts[d];
    }
    fprintf(stderr, "Total       : %9lld\n", total);
    fprintf(stderr, "Max AC Count: %9d\n", s->max_aircraft_count);
    stats_write_json();
    fprintf(stderr, "Processing time used: %.3f s\n", seconds);
}

// Decodes the file to its end or a stop request. Returns whether any block
// was processed.
static bool decode_file(adsb_parser *parser, FILE *f, uint16_t *buf, uint16_t *spare,
                        cpu_time &processing)
{
    bool processed = false;
    cpu_time cpu = {0, 0};
    uint32_t n = read_samples(f, buf);
    while (!do_exit.load()) {
        // A short read is the end of the file (or a read error).
        const bool more = n == buffer_samples;
        prefetch next;
        next.running = false;
        if (more)
            prefetch_start(&next, f, spare);

        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (uint32_t i = 0; i + block_samples <= n && !do_exit.load(); i += block_samples) {
            adsb_parser_process(parser, buf + i, block_samples);
            processed = true;
            preamble_filter_step(parser);
            const int64_t ts = (int64_t)parser->decode_block_start;
            write_frame((uint64_t)ts);
            if (settings.autogain && ts >= next_autogain)
                autogain_check(ts);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        cpu_time_add(processing, t0, t1);
        cpu_time_add(cpu, t0, t1);
        manage_cpu(parser, 0, cpu);
        if (stats_active->max_aircraft_count < parser->aircraft_count)
            stats_active->max_aircraft_count = parser->aircraft_count;

        if (!more)
            break;
        uint16_t *done = buf;
        n = prefetch_finish(&next, f, &buf, spare ? spare : buf);
        spare = spare ? done : nullptr;
    }
    return processed;
}

int file_input_run()
{
    settings.samplerate = settings.mlat_freq * 1000000;
    uint32_t samples_per_chip = settings.samplerate / 2000000;
    next_autogain = 0;
    next_cpu_adjust = 0;
    stats_file_start();

    const size_t bytes = (size_t)buffer_samples * sizeof(uint16_t);
    uint16_t *buf = (uint16_t *)aligned_alloc(32, bytes);
    if (!buf) {
        fprintf(stderr, "Cannot allocate the sample buffer (%zu bytes)\n", bytes);
        cleanup();
        return 1;
    }

    adsb_parser *parser = adsb_parser_create(
        (uint8_t)samples_per_chip, (int32_t)settings.timeout, settings.verbatim,
        (uint8_t)settings.fec_bits, (uint8_t)(int)settings.preamble_filter,
        settings.non_crc_preamble_filter, (uint8_t)settings.whitelist_threshold,
        settings.dx_mode, 4, settings.ignore_df_bitset, parse_file_data_callback,
        &samples_per_chip);

    FILE *f = nullptr;
    uint16_t *spare = nullptr;
    cpu_time processing = {0, 0};
    bool processed = false;
    if (strcmp(settings.file_input, "fake.test") == 0) {
        const uint32_t n = fake_signal_build(buf, samples_per_chip);
        adsb_parser_process(parser, buf, n);
        processed = true;
    } else {
        f = fopen(settings.file_input, "rb");
        if (!f) {
            fprintf(stderr, "Error opening input file: %s\n", strerror(errno));
            adsb_parser_delete(parser);
            free(buf);
            cleanup();
            return 1;
        }
        // Without a second buffer the reads simply do not overlap.
        spare = (uint16_t *)aligned_alloc(32, bytes);
        processed = decode_file(parser, f, buf, spare, processing);
    }

    if (processed)
        file_input_drain(parser);
    free(buf);
    free(spare);
    if (f)
        fclose(f);

    stats_exchange();
    write_summary((double)processing.tv_sec + (double)processing.tv_nsec * 1e-9);
    adsb_parser_delete(parser);
    cleanup();
    return 0;
}
