// Driver hot loops in samples per nanosecond (they run on the consumer thread
// for up to 24 MSPS), and the simulated receiver's own streaming rate, which
// must stay far above what live-mode tests ask of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "sample_convert.h"
#include "simrx.h"
#include "tarvik.h"

namespace {

constexpr uint32_t packed_samples = 196608;  // one packed buffer
constexpr uint32_t unpacked_samples = 262144; // one unpacked buffer

template <typename T> T *aligned_buffer(size_t count)
{
    return (T *)aligned_alloc(32, (count * sizeof(T) + 31) / 32 * 32);
}

void set_rate(benchmark::State &state, uint32_t samples_per_iteration)
{
    // Giga-samples per second: samples per nanosecond.
    state.counters["Gsamples"] = benchmark::Counter(
        (double)samples_per_iteration * (double)state.iterations() * 1e-9,
        benchmark::Counter::kIsRate);
}

const sample_kernels *variant(int index)
{
    int n = 0;
    const sample_kernels *const *v = sample_kernel_variants(&n);
    return index < n ? v[index] : nullptr;
}

const sample_kernels scalar_reference = {
    .name = "scalar",
    .unpack = unpack_samples_scalar,
    .to_int16 = convert_samples_int16_scalar,
    .to_float = convert_samples_float_scalar,
};

// Argument: -1 the scalar reference, else a kernel variant (0 generic, 1 avx2).
const sample_kernels *kernels_for(benchmark::State &state)
{
    const int arg = (int)state.range(0);
    const sample_kernels *k = arg < 0 ? &scalar_reference : variant(arg);
    if (k == nullptr)
        state.SkipWithError("variant not supported on this CPU");
    else
        state.SetLabel(k->name);
    return k;
}

void BM_unpack(benchmark::State &state)
{
    const sample_kernels *k = kernels_for(state);
    if (k == nullptr)
        return;
    uint8_t *packed = aligned_buffer<uint8_t>(packed_samples / 8 * 12);
    uint16_t *out = aligned_buffer<uint16_t>(packed_samples);
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < packed_samples / 8 * 12; i++)
        packed[i] = (uint8_t)rng();
    for (auto _ : state) {
        k->unpack(packed, out, packed_samples);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    set_rate(state, packed_samples);
    free(packed);
    free(out);
}

void BM_convert_int16(benchmark::State &state)
{
    const sample_kernels *k = kernels_for(state);
    if (k == nullptr)
        return;
    uint16_t *in = aligned_buffer<uint16_t>(unpacked_samples);
    int16_t *out = aligned_buffer<int16_t>(unpacked_samples);
    for (uint32_t i = 0; i < unpacked_samples; i++)
        in[i] = (uint16_t)(i * 7 & 4095);
    for (auto _ : state) {
        k->to_int16(in, out, unpacked_samples);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    set_rate(state, unpacked_samples);
    free(in);
    free(out);
}

void BM_convert_float(benchmark::State &state)
{
    const sample_kernels *k = kernels_for(state);
    if (k == nullptr)
        return;
    uint16_t *in = aligned_buffer<uint16_t>(unpacked_samples);
    float *out = aligned_buffer<float>(unpacked_samples);
    for (uint32_t i = 0; i < unpacked_samples; i++)
        in[i] = (uint16_t)(i * 7 & 4095);
    for (auto _ : state) {
        k->to_float(in, out, unpacked_samples);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    set_rate(state, unpacked_samples);
    free(in);
    free(out);
}

BENCHMARK(BM_unpack)->Arg(-1)->Arg(0)->Arg(1);
BENCHMARK(BM_convert_int16)->Arg(-1)->Arg(0)->Arg(1);
BENCHMARK(BM_convert_float)->Arg(-1)->Arg(0)->Arg(1);

std::atomic<uint64_t> streamed{0};
std::atomic<uint64_t> dropped{0};

int count_samples(tarvik_transfer *t)
{
    streamed += (uint64_t)t->sample_count;
    dropped += t->dropped_samples;
    return 0;
}

// Whole pipeline on the simulated receiver, unpaced: the simulator fills
// buffers, the driver moves them through the ring, the consumer forms blocks
// of sample type 4. Argument: packing off/on. Reports samples delivered per
// nanosecond (Gsamples/s; x1000 = MSPS) and the share lost to a full ring.
void BM_sim_streaming(benchmark::State &state)
{
    simrx_reset();
    simrx_add_receiver(1);
    tarvik_device *device = nullptr;
    if (tarvik_open(&device) != TARVIK_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    tarvik_set_sample_type(device, TARVIK_SAMPLE_UINT16);
    tarvik_set_packing(device, (uint8_t)state.range(0));
    streamed = 0;
    dropped = 0;
    tarvik_start_rx(device, count_samples, nullptr);
    uint64_t total = 0;
    for (auto _ : state) {
        const uint64_t start = streamed.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        total += streamed.load() - start;
    }
    tarvik_stop_rx(device);
    tarvik_close(device);
    simrx_reset();
    state.counters["Gsamples"] =
        benchmark::Counter((double)total * 1e-9, benchmark::Counter::kIsRate);
    const double all = (double)streamed.load() + (double)dropped.load();
    state.counters["lost"] = all > 0 ? (double)dropped.load() / all : 0.0;
    state.SetLabel(state.range(0) ? "packed" : "unpacked");
}

BENCHMARK(BM_sim_streaming)->Arg(0)->Arg(1)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
