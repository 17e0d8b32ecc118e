// Demodulator speed: rectifier, search of one slice, the signal
// measurement, whole blocks through the pipeline, against a streaming
// floor, on a synthesised scene and on pure noise, at 12, 20 and 24 MSPS.
//
// Counters: ns_per_sample (or ns_per_position), x_realtime (how many times
// faster than the sample rate), x_floor (pipeline time over the floor),
// allocs_per_block (malloc-family calls per block in steady state).
#include "adsb_parser.h"
#include "delivery.h"
#include "demod_internal.h"
#include "kernels.h"
#include "parity.h"

#include "synth.h"
#include "whitelist_snapshot.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

// Counting the allocator: every malloc-family call of the process.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}
static std::atomic<uint64_t> alloc_calls{0};
extern "C" void *malloc(size_t n)
{
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void *aligned_alloc(size_t a, size_t n)
{
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void **out, size_t a, size_t n)
{
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(a, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
extern "C" void free(void *p)
{
    __libc_free(p);
}

namespace {

constexpr uint32_t BLOCK = 262144;
constexpr uint32_t BLOCKS = 6; // distinct blocks cycled through

uint32_t rate_of(uint32_t r)
{
    return r * 2000000u;
}

// Samples of BLOCKS blocks: scene = busy traffic (100 aircraft, 20 replies
// per second each: 2000 replies/s, SNR 6..40 dB over noise of 25 codes);
// otherwise the same noise alone.
const std::vector<uint16_t> &signal(uint32_t r, bool scene)
{
    static std::map<std::pair<uint32_t, bool>, std::vector<uint16_t>> cache;
    auto &s = cache[{r, scene}];
    if (!s.empty())
        return s;
    s.resize(size_t{BLOCK} * BLOCKS);
    synth_scene_config sc = synth_default_scene(rate_of(r));
    sc.aircraft = 100;
    sc.replies_per_second = 20;
    sc.duration = double(s.size()) / sc.samplerate;
    synth_reply *reps = nullptr;
    size_t count = scene ? synth_random_scene(&sc, &reps) : 0;
    synth_config cfg = synth_default_config(sc.samplerate);
    cfg.noise_rms = sc.noise_rms;
    synth_render(&cfg, reps, count, 0, s.data(), s.size());
    free(reps);
    return s;
}

void quiet_callback(const uint8_t *, int, uint32_t, float, float, uint64_t, void *user)
{
    ++*static_cast<uint64_t *>(user);
}

// Nanoseconds per item, for items processed in each iteration.
benchmark::Counter ns_per(double items)
{
    return benchmark::Counter(items * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void rates(benchmark::State &state, uint64_t samples, uint32_t r)
{
    state.counters["ns_per_sample"] = ns_per(double(samples));
    state.counters["x_realtime"] = benchmark::Counter(
        double(samples) / rate_of(r), benchmark::Counter::kIsIterationInvariantRate);
}

// One pass that only reads every sample of a block.
void BM_StreamFloor(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const auto &s = signal(r, true);
    uint32_t b = 0;
    for (auto _ : state) {
        const uint16_t *p = s.data() + size_t{b} * BLOCK;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < BLOCK; i++)
            sum += p[i];
        benchmark::DoNotOptimize(sum);
        b = (b + 1) % BLOCKS;
    }
    rates(state, BLOCK, r);
}

// 32-byte aligned and zero-filled, as the parser allocates its buffers
// (a std::vector of this size sits 16 bytes off a 32-byte boundary).
template <typename T> struct aligned_buffer {
    T *data = nullptr;
    explicit aligned_buffer(size_t n)
    {
        size_t bytes = (n * sizeof(T) + 31) & ~size_t{31};
        data = static_cast<T *>(aligned_alloc(32, bytes));
        if (!data)
            abort();
        memset(data, 0, bytes);
    }
    ~aligned_buffer() { free(data); }
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
};

struct kernel_parser {
    adsb_parser p{};
    aligned_buffer<int32_t> centered, power;
    aligned_buffer<uint32_t> env0, env1, env2;
    std::vector<candidate> cands;
    std::vector<uint32_t> decisions;
    fetch_task task{};
    kernel_parser(uint32_t r, uint8_t pf)
        : centered(BLOCK + 16), power(BLOCK + 16), env0(240 * r + BLOCK + ENVELOPE_PAD),
          env1(240 * r + BLOCK + ENVELOPE_PAD), env2(240 * r + BLOCK + ENVELOPE_PAD)
    {
        parity_tables_build(0);
        p.samples_per_chip = r;
        p.block_samples = BLOCK;
        p.lpf = r == 6 ? lpf_12msps : r == 10 ? lpf_20msps : lpf_24msps;
        p.bpf = r == 6 ? bpf_12msps : r == 10 ? bpf_20msps : bpf_24msps;
        p.df_accept_mask = (~0xFF000000u & DF_ACCEPT_BASE) | DF17_NEIGHBOURS;
        p.df_ignore_mask = 0xFF000000u | DF_INVALID;
        adsb_parser_set_preamble_filter(&p, pf, 0);
        p.centered = centered.data;
        p.power = power.data;
        p.envelope_scan = env0.data;
        p.envelope_fill = env1.data;
        p.envelope_decode = env2.data;
        cands.resize(BLOCK / 10 + 16);
        task.parser = &p;
        task.candidates = cands.data();
        decisions.assign(fetch_decision_words(BLOCK / 10, r), 0);
        task.decisions = decisions.data();
    }
};

void BM_Rectify(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const bool scene = state.range(1) != 0;
    const demod_kernels *k = state.range(2) ? demod_active_kernels() : &demod_kernels_base;
    const auto &s = signal(r, scene);
    kernel_parser kp(r, 4);
    uint32_t b = 0;
    for (auto _ : state) {
        kp.p.samples = s.data() + size_t{b} * BLOCK;
        rectify_with(&kp.p, k);
        benchmark::ClobberMemory();
        b = (b + 1) % BLOCKS;
    }
    state.SetLabel(k->name);
    rates(state, BLOCK, r);
}

// The preamble screen kernel alone, by variant, on a stretch of a rectified
// block that stays in the first-level cache, as the rectifier screens each
// piece it has just written.
void BM_Screen(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const uint8_t pf = static_cast<uint8_t>(state.range(1));
    const bool scene = state.range(2) != 0;
    const demod_kernels *k = state.range(3) ? demod_active_kernels() : &demod_kernels_base;
    const auto &s = signal(r, scene);
    kernel_parser kp(r, pf);
    kp.p.samples = s.data();
    rectify_with(&kp.p, k);
    const uint32_t *env = kp.p.envelope_fill;
    const uint32_t ri = demod_rate_index(r);
    const uint32_t accept = kp.p.df_accept_mask;
    const uint32_t df17 = kp.p.preamble_filter >= 60;
    constexpr uint32_t STRETCH = 4 * SCREEN_RUN;
    std::vector<uint32_t> bits(STRETCH / 32);
    for (auto _ : state) {
        for (uint32_t at = 0; at < STRETCH; at += SCREEN_RUN)
            k->screen[ri](env + at, SCREEN_RUN, kp.p.preamble_filter, df17, accept,
                          bits.data() + at / 32);
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["ns_per_position"] = ns_per(double(STRETCH));
}

// The bit decisions kernel alone, by variant, on a stretch in the
// first-level cache, as the rectifier decides the groups it has just written.
void BM_DecideBits(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const demod_kernels *k = state.range(1) ? demod_active_kernels() : &demod_kernels_base;
    const auto &s = signal(r, true);
    kernel_parser kp(r, 4);
    kp.p.samples = s.data();
    rectify_with(&kp.p, k);
    constexpr uint32_t STRETCH = 4096;
    const uint32_t rows = (STRETCH - decision_stride(r) - r) / (2 * r) + 1;
    std::vector<uint32_t> words((rows + 31) / 32 * decision_stride(r));
    for (auto _ : state) {
        k->decide_bits[demod_rate_index(r)](kp.p.envelope_fill, rows, words.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["ns_per_row"] = ns_per(double(rows));
}

void BM_SearchSlice(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const uint8_t pf = static_cast<uint8_t>(state.range(1));
    const bool scene = state.range(2) != 0;
    const bool screened = state.range(3) != 0;
    const auto &s = signal(r, scene);
    kernel_parser kp(r, pf);
    // Screened: against an empty whitelist snapshot with one-bit correction,
    // as the running decoder searches noise.
    whitelist_snapshot *snap = screened ? whitelist_snapshot_create() : nullptr;
    std::vector<uint32_t> checks(BLOCK / 10 + 16), missed(BLOCK / 10 + 16);
    if (screened) {
        parity_tables_build(1);
        kp.p.fec_bits = 1;
        kp.p.snapshot_search = snap;
        kp.task.checks = checks.data();
        kp.task.miss_address = missed.data();
    }
    kp.p.samples = s.data() + BLOCK; // second block: history from the first
    rectify_task(&kp.p);
    std::swap(kp.p.envelope_scan, kp.p.envelope_fill);
    kp.p.samples = s.data() + 2 * size_t{BLOCK};
    rectify_task(&kp.p);
    std::swap(kp.p.envelope_scan, kp.p.envelope_fill);
    const uint32_t q = BLOCK / 10;
    uint32_t slice = 0;
    uint64_t candidates = 0;
    for (auto _ : state) {
        kp.task.slice_start = slice * q;
        kp.task.slice_len = q;
        kp.task.candidate_count = 0;
        fetch_task_process(&kp.task);
        candidates += kp.task.candidate_count;
        slice = (slice + 1) % 10;
    }
    state.counters["ns_per_position"] = ns_per(double(q));
    state.counters["x_realtime"] = benchmark::Counter(
        double(q) / rate_of(r), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["candidates_per_slice"] =
        double(candidates) / double(state.iterations() ? state.iterations() : 1);
    if (snap)
        whitelist_snapshot_delete(snap);
}

// Level and noise of one message: the entry-by-entry rule (variant 0), the
// baseline kernel (1) or the active one (2), on a rectified scene; history
// 1 starts each message in the history of a buffer whose block has the
// coarser shift.
void BM_Measure(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const uint32_t len = static_cast<uint32_t>(state.range(1));
    const int variant = static_cast<int>(state.range(2));
    const bool history = state.range(3) != 0;
    const auto &s = signal(r, true);
    kernel_parser kp(r, 4);
    kp.p.samples = s.data() + BLOCK;
    rectify_task(&kp.p);
    const uint32_t *env = kp.p.envelope_fill;
    envelope_shifts shifts = kp.p.fill_shifts;
    if (history)
        shifts.history = shifts.block - 1;
    const demod_kernels *k = variant == 2 ? demod_active_kernels() : &demod_kernels_base;
    const signal_sums_fn sums = k->signal_sums[demod_rate_index(r)];
    // Positions within a few kilobytes (the search measures while the
    // envelope is in the cache), in the block or in its history; the same
    // sequence for every variant.
    constexpr uint32_t N = 1024;
    std::vector<uint32_t> at(N);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < N; i++) {
        x = x * 1103515245u + 12345u;
        at[i] = (history ? 0 : 240 * r) + (x >> 8) % (history ? 224 * r : 2048);
    }
    uint32_t i = 0;
    for (auto _ : state) {
        float level, noise;
        uint32_t pos = at[i];
        if (variant == 0)
            measure_signal_reference(&kp.p, shifts, env + pos, pos, len, &level, &noise);
        else
            measure_signal_with(&kp.p, sums, shifts, env + pos, pos, len, &level, &noise);
        benchmark::DoNotOptimize(level);
        benchmark::DoNotOptimize(noise);
        i = (i + 1) % N;
    }
    state.SetLabel(variant == 0 ? "rule" : k->name);
}

void BM_Process(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const uint8_t pf = static_cast<uint8_t>(state.range(1));
    const uint8_t workers = static_cast<uint8_t>(state.range(2));
    const bool scene = state.range(3) != 0;
    const auto &s = signal(r, scene);
    uint64_t delivered = 0;
    adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, 1, pf, 0, 5, 0, workers,
                                        0xFF000000u, quiet_callback, &delivered);
    // Warm-up: buffers, candidate arrays and the message queue reach size.
    for (uint32_t b = 0; b < 2 * BLOCKS; b++)
        adsb_parser_process(p, s.data() + size_t{b % BLOCKS} * BLOCK, BLOCK);
    uint64_t allocs_before = alloc_calls.load();
    uint64_t blocks = 0;
    uint32_t b = 0;
    for (auto _ : state) {
        adsb_parser_process(p, s.data() + size_t{b} * BLOCK, BLOCK);
        b = (b + 1) % BLOCKS;
        blocks++;
    }
    uint64_t allocs = alloc_calls.load() - allocs_before;
    adsb_parser_delete(p);
    rates(state, BLOCK, r);
    state.counters["allocs_per_block"] = double(allocs) / double(blocks ? blocks : 1);
}

// The decoder task alone: the candidates one block's slices found, decoded
// again and again (the whitelist and the message queue in steady state).
void BM_Decode(benchmark::State &state)
{
    const uint32_t r = static_cast<uint32_t>(state.range(0));
    const uint8_t pf = static_cast<uint8_t>(state.range(1));
    const bool scene = state.range(2) != 0;
    const auto &s = signal(r, scene);
    uint64_t delivered = 0;
    adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(r), 60, 0, 1, pf, 0, 5, 0, 1,
                                        0xFF000000u, quiet_callback, &delivered);
    for (uint32_t b = 0; b < 2 * BLOCKS; b++)
        adsb_parser_process(p, s.data() + size_t{b % BLOCKS} * BLOCK, BLOCK);
    uint32_t counts[PARSER_SLICES];
    uint64_t candidates = 0;
    for (uint32_t k = 0; k < PARSER_SLICES; k++) {
        counts[k] = p->decode_tasks[k].candidate_count;
        candidates += counts[k];
    }
    for (auto _ : state) {
        for (uint32_t k = 0; k < PARSER_SLICES; k++)
            p->decode_tasks[k].candidate_count = counts[k];
        decode_task(p);
    }
    adsb_parser_delete(p);
    rates(state, BLOCK, r);
    state.counters["candidates"] = double(candidates);
    state.counters["ns_per_candidate"] = ns_per(double(candidates ? candidates : 1));
}

void floor_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        b->Args({r});
}

void rectify_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int scene : {1, 0})
            for (int active : {1, 0})
                b->Args({r, scene, active});
    b->ArgNames({"r", "scene", "vector"});
}

void screen_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int pf : {4, 60})
            for (int scene : {1, 0})
                for (int active : {1, 0})
                    b->Args({r, pf, scene, active});
    b->ArgNames({"r", "pf", "scene", "vector"});
}

void search_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int pf : {4, 10, 60})
            for (int scene : {1, 0})
                for (int screened : {0, 1})
                    b->Args({r, pf, scene, screened});
    b->ArgNames({"r", "pf", "scene", "screened"});
}

void decode_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int pf : {4, 10, 60})
            for (int scene : {1, 0})
                for (int screened : {0, 1})
                    b->Args({r, pf, scene, screened});
    b->ArgNames({"r", "pf", "scene", "screened"});
}

void measure_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int len : {7, 14})
            for (int variant : {0, 1, 2})
                b->Args({r, len, variant, 0});
    for (int r : {6, 10, 12})
        for (int variant : {0, 1, 2})
            b->Args({r, 14, variant, 1});
    b->ArgNames({"r", "len", "variant", "history"});
}

void process_args(benchmark::internal::Benchmark *b)
{
    for (int r : {6, 10, 12})
        for (int pf : {4, 10, 60})
            for (int workers : {1, 4})
                for (int scene : {1, 0})
                    b->Args({r, pf, workers, scene});
    b->ArgNames({"r", "pf", "workers", "scene"});
}

} // namespace

BENCHMARK(BM_StreamFloor)->Apply(floor_args);
BENCHMARK(BM_Rectify)->Apply(rectify_args);
BENCHMARK(BM_Screen)->Apply(screen_args);
BENCHMARK(BM_DecideBits)
    ->ArgsProduct({{6, 10, 12}, {1, 0}})
    ->ArgNames({"r", "vector"});
BENCHMARK(BM_SearchSlice)->Apply(search_args);
BENCHMARK(BM_Decode)->Apply(decode_args);
BENCHMARK(BM_Measure)->Apply(measure_args);
BENCHMARK(BM_Process)->Apply(process_args)->UseRealTime()->MeasureProcessCPUTime();

BENCHMARK_MAIN();
