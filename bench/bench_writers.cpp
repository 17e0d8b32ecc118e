// The four frame writers and the append path, in frames per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "formats.h"
#include "settings.h"
#include "write_frame.h"

namespace {

// A spread of real-looking frames: long and short, some with 0x1A bytes.
struct frame_set {
    uint8_t msg[64][14];
    unsigned len[64];
};

// The generator starts from a fixed value, so every run measures the same 64 frames.
frame_set make_frames()
{
    frame_set s{};
    uint32_t x = 0x12345678;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 14; j++) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of a generator modulo a power of two
            // repeat after very few steps.
            s.msg[i][j] = (uint8_t)(x >> 16);
        }
        // The top five bits of the first byte carry the format: 17 << 3 is 0x88 and 11 << 3 is
        // 0x58. Every third frame, from index 0, is the short kind with 7 bytes, 22 of the 64.
        s.msg[i][0] = (uint8_t)((i % 3 ? 17 : 11) << 3);
        s.len[i] = i % 3 ? 14 : 7;
    }
    return s;
}

const frame_set frames = make_frames();

void bench_writer(benchmark::State &state, int format)
{
    frame_writer *write = write_frame_format[format].write;
    char out[4096];
    char *pos = out;
    uint64_t ts = 1000000;
    unsigned i = 0;
    for (auto _ : state) {
        // Masking with 63 cycles through the set without a division, and the last argument runs
        // from 1000 to 2023.
        pos = write(pos, frames.msg[i & 63], frames.len[i & 63], ts, 6, 1000 + (i & 1023));
        // Rewinds once less than FRAME_WRITE_MAX is left, so each write begins with at least that
        // much room in out.
        if (pos > out + sizeof out - FRAME_WRITE_MAX)
            pos = out;
        benchmark::DoNotOptimize(pos);
        ts += 1234;
        i++;
    }
    benchmark::ClobberMemory();
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_write_frame_avr(benchmark::State &s) { bench_writer(s, 0); }
void BM_write_frame_avr_strict(benchmark::State &s) { bench_writer(s, 1); }
void BM_write_frame_tk_avr(benchmark::State &s) { bench_writer(s, 2); }
void BM_write_frame_beast(benchmark::State &s) { bench_writer(s, 3); }

// Appending to all four buffers, with the flushes going nowhere.
void null_sink(const char *, uint32_t, int) {}

// The sink, active formats and flush interval are globals that stay set afterwards; they must be
// in place before the first append.
void BM_append_frame_all_formats(benchmark::State &state)
{
    output_sink = null_sink;
    for (int f = 0; f < OUTPUT_FORMAT_COUNT; f++)
        format_active[f] = 1;
    settings.flush_interval = 60000;
    uint64_t ts = 1000000;
    unsigned i = 0;
    for (auto _ : state) {
        append_frame(frames.msg[i & 63], frames.len[i & 63], ts, 6, 1000 + (i & 1023));
        ts += 1234;
        i++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

BENCHMARK(BM_write_frame_avr);
BENCHMARK(BM_write_frame_avr_strict);
BENCHMARK(BM_write_frame_tk_avr);
BENCHMARK(BM_write_frame_beast);
BENCHMARK(BM_append_frame_all_formats);

} // namespace

BENCHMARK_MAIN();
