// File input against the demodulator alone, over the same synthesised scene
// (50 aircraft, 12 MSPS): reading, the per-block steps, the statistics and
// the final drain must cost only a few percent on top of adsb_parser_process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adsb_parser.h"
#include "file_input.h"
#include "settings.h"
#include "synth.h"

namespace {

constexpr uint32_t samplerate = 12000000;
constexpr double seconds = 4.0;
constexpr uint32_t block = 262144;

// Holds the same recording twice, in memory for the parser alone and on disk for the file input
// run. mkstemp overwrites the X's of path in place, so it has to be a writable array.
struct scene {
    std::vector<uint16_t> samples;
    char path[32] = "/tmp/bench_fileXXXXXX";
};

// The first call synthesises the scene and writes it out; later calls return the same object, so
// both benchmarks work on identical samples. The object is never deleted, which keeps path valid
// for the exit handler.
const scene &get_scene()
{
    static scene *s = [] {
        scene *sc = new scene;
        synth_scene_config cfg = synth_default_scene(samplerate);
        cfg.duration = seconds;
        synth_reply *replies = nullptr;
        const size_t count = synth_random_scene(&cfg, &replies);
        synth_config render = synth_default_config(samplerate);
        render.noise_rms = cfg.noise_rms;
        render.seed = cfg.seed;
        // 4.0 s x 12,000,000 gives 48,000,000 samples, or 96,000,000 bytes on disk.
        sc->samples.resize((size_t)(seconds * samplerate));
        synth_render(&render, replies, count, 0, sc->samples.data(), sc->samples.size());
        free(replies);
        const int fd = mkstemp(sc->path);
        const size_t bytes = sc->samples.size() * 2;
        // A short write counts as failure too, since a truncated file would no longer match the
        // samples in memory.
        if (fd < 0 || write(fd, sc->samples.data(), bytes) != (ssize_t)bytes)
            abort();
        close(fd);
        atexit([] { unlink(get_scene().path); });
        return sc;
    }();
    return *s;
}

// Signal time handled per second of elapsed time: a pass of 47,972,352 samples is about 3.998 s of
// signal, so a pass taking 0.1 s shows as roughly 40.
void set_real_time_counters(benchmark::State &state, size_t samples)
{
    state.SetItemsProcessed((int64_t)(state.iterations() * samples));
    state.counters["x_real_time"] = benchmark::Counter(
        (double)state.iterations() * samples / samplerate, benchmark::Counter::kIsRate);
}

// adsb_parser_process over the scene in receiver-sized blocks.
void BM_demodulator(benchmark::State &state)
{
    const scene &sc = get_scene();
    uint32_t r = samplerate / 2000000;
    // Rounds down to 183 whole blocks; the last 27,648 samples are not fed to the parser.
    const size_t blocks = sc.samples.size() / block;
    for (auto _ : state) {
        // A fresh parser for each pass keeps state from carrying over; creating and deleting it is
        // part of the measured time.
        adsb_parser *p = adsb_parser_create(6, 60, 0, 1, 4, 0, 5, 0, 4, 0xFF000000u,
                                            [](const uint8_t *, int, uint32_t, float, float,
                                               uint64_t, void *) {},
                                            &r);
        for (size_t b = 0; b < blocks; b++)
            adsb_parser_process(p, sc.samples.data() + b * block, block);
        adsb_parser_delete(p);
    }
    set_real_time_counters(state, blocks * block);
}
BENCHMARK(BM_demodulator)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole -F mode on the same samples from a file (page cache warm).
void BM_file_input(benchmark::State &state)
{
    const scene &sc = get_scene();
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        // Settings are global, so each pass starts again from the defaults with its own copy of
        // the path.
        settings = adsb_settings_defaults;
        settings.file_input = strdup(sc.path); // released by the run
        dup2(null_fd, 2);                      // the summary
        const int status = file_input_run();
        dup2(saved, 2);
        if (status != 0)
            state.SkipWithError("file input failed");
    }
    close(null_fd);
    close(saved);
    // Counts whole blocks only, to match BM_demodulator.
    set_real_time_counters(state, sc.samples.size() / block * block);
}
BENCHMARK(BM_file_input)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
