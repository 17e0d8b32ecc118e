// The simulated receiver's own sources and pacing, as the driver sees them.
#include <atomic>
#include <cstdio>
#include <string>

#include "sim_fixture.h"

namespace {

// Only n is atomic. The samples and the count are written for the first block alone, before n
// becomes 1, so a test that has seen n >= 1 can read them while later blocks still arrive.
struct first_block {
    std::atomic<int> n{0};
    std::vector<uint16_t> samples;
    int32_t count = 0;
};

int keep_first(tarvik_transfer *t)
{
    first_block *f = (first_block *)t->ctx;
    if (f->n.load() == 0) {
        const uint16_t *s = (const uint16_t *)t->samples;
        f->samples.assign(s, s + t->sample_count);
        f->count = t->sample_count;
    }
    // Counted after the copy: this increment is what publishes the samples to the waiting test.
    f->n++;
    return 0;
}

class SimrxThreads : public sim_bus_test {
protected:
    void SetUp() override
    {
        sim_bus_test::SetUp();
        id = simrx_add_receiver(9);
        ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
        ASSERT_EQ(tarvik_set_sample_type(device, TARVIK_SAMPLE_UINT16), TARVIK_SUCCESS);
    }
    void TearDown() override
    {
        // The close has to come before the base TearDown, which expects no open handle or context.
        EXPECT_EQ(tarvik_close(device), TARVIK_SUCCESS);
        sim_bus_test::TearDown();
    }
    int id = -1;
    tarvik_device *device = nullptr;
};

} // namespace

TEST_F(SimrxThreads, FileSourceLoopsThroughPackedStream)
{
    const std::string path = std::string(TARVIK_BINARY_DIR) + "/simrx_file_source.bin";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The file holds 1000 little-endian samples falling from 4095 to 3096, so each sample tells
    // its place in the loop.
    for (int i = 0; i < 1000; i++) {
        const uint16_t v = (uint16_t)(4095 - i);
        const unsigned char le[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
        fwrite(le, 1, 2, f);
    }
    fclose(f);
    ASSERT_EQ(simrx_set_source_file(id, path.c_str()), 0);
    // A failed call must leave the first file in place; the sample check below relies on that.
    EXPECT_EQ(simrx_set_source_file(id, "/nonexistent/simrx.bin"), -1);
    ASSERT_EQ(tarvik_set_packing(device, 1), TARVIK_SUCCESS);
    first_block b;
    ASSERT_EQ(tarvik_start_rx(device, keep_first, &b), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return b.n.load() >= 1; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    remove(path.c_str());
    // One packed block wraps the file 196 times and ends 608 samples into it, so its last sample
    // is 4095 - 607 = 3488.
    ASSERT_EQ(b.count, 196608);
    for (int32_t i = 0; i < b.count; i++)
        ASSERT_EQ(b.samples[i], 4095 - i % 1000) << i;
}

TEST_F(SimrxThreads, PacedStreamNeverRunsAheadOfTheRate)
{
    ASSERT_EQ(tarvik_set_samplerate(device, 20000000), TARVIK_SUCCESS);
    EXPECT_EQ(simrx_sample_rate(id), 20000000u);
    simrx_set_paced(id, 1);
    first_block b;
    // Taken before the start, so set-up time can only lengthen the measured span. The check is a
    // lower bound, which a slow machine cannot break.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(tarvik_start_rx(device, keep_first, &b), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return b.n.load() >= 8; }));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    // Eight buffers of 262144 samples at 20 MSPS take 105 ms of signal.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

TEST_F(SimrxThreads, ToneWithPreambleBursts)
{
    simrx_set_source_tone(id, 100, 1000, 20000);
    first_block b;
    ASSERT_EQ(tarvik_start_rx(device, keep_first, &b), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return b.n.load() >= 1; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    // At the default 20 MSPS a pulse is 10 samples: 0..9 high, 10..19 low,
    // 20..29 high; the square wave starts at -amplitude.
    EXPECT_EQ(b.samples[0], 2048 - 100 + 400);
    EXPECT_EQ(b.samples[9], 2048 - 100 + 400);
    EXPECT_EQ(b.samples[10], 2048 - 100);
    EXPECT_EQ(b.samples[20], 2048 - 100 + 400);
    EXPECT_EQ(b.samples[70], 2048 - 100 + 400);
    // Sample 100 is back on the low level of the square wave, 1948. Sample 500, half of the
    // 1000-sample period, is on the high level, 2148. The pulses above stand at 2348.
    EXPECT_EQ(b.samples[100], 2048 - 100);
    EXPECT_EQ(b.samples[500], 2048 + 100);
}
