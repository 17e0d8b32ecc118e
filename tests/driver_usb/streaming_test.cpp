// Streaming through the real libusb from the emulated receiver: every
// sample checked, with and without scatter-gather, stops with transfers in
// flight, stop and close from another thread, unplug. Runs under
// ThreadSanitizer in CI.
#include <atomic>
#include <future>
#include <thread>

#include "usbfs_fixture.h"

namespace {

// Sample i of every run: a pattern that does not repeat within a run, so a
// lost, repeated or reordered block shows.
uint16_t pattern(uint64_t i)
{
    return (uint16_t)((i * 0x9E3779B97F4A7C15ull) >> 52);
}

void pattern_source(uint16_t *samples, uint32_t count, uint64_t first, void *)
{
    for (uint32_t i = 0; i < count; i++)
        samples[i] = pattern(first + i);
}

// Context of the sample callback: checks each sample against the pattern
// and lets the receiver run at most `ahead` blocks ahead of the callback,
// so no drop depends on how fast this machine is.
struct checker {
    int id = -1;
    uint32_t buffer_size = 0;
    uint32_t ahead = 8;
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> wrong{0};
    std::atomic<int> bad_count{0};
    int32_t expected_count = 0;
    std::atomic<bool> in_callback{false};
    std::atomic<bool> hold{false};   // the callback waits while set
    std::atomic<bool> after_stop{false};
    std::atomic<int> calls_after_stop{0};
    bool change_gain = false;        // as the automatic gain does
    std::atomic<int> gain_failures{0};
};

int check_block(tarvik_transfer *t)
{
    checker *c = (checker *)t->ctx;
    c->in_callback = true;
    if (c->after_stop.load())
        c->calls_after_stop++;
    if (t->sample_count != c->expected_count)
        c->bad_count++;
    c->dropped += t->dropped_samples;
    const uint64_t first = c->samples.load() + t->dropped_samples;
    const uint16_t *s = (const uint16_t *)t->samples;
    uint64_t wrong = 0;
    for (int32_t i = 0; i < t->sample_count; i++)
        wrong += s[i] != pattern(first + (uint64_t)i);
    c->wrong += wrong;
    c->samples = first + (uint64_t)t->sample_count;
    // A control request from the consumer thread: libusb may handle bulk
    // completions on this thread while it waits for the reply.
    if (c->change_gain && tarvik_set_linearity_gain(t->device, (uint8_t)(c->blocks.load() % 22)) !=
                              TARVIK_SUCCESS)
        c->gain_failures++;
    const uint64_t done = ++c->blocks;
    urx_set_budget(c->id, (int64_t)((done + c->ahead) * c->buffer_size));
    while (c->hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->in_callback = false;
    return 0;
}

struct stream_case {
    const char *name;
    uint32_t rate;
    bool packing;
    bool scatter_gather;
};

class UsbfsStreamingThreads : public usbfs_test {
protected:
    void open_receiver(bool scatter_gather, bool packing, uint32_t rate)
    {
        urx_device_options options;
        options.scatter_gather = scatter_gather;
        id = urx_add_receiver(0x5EED, options);
        ASSERT_GE(id, 0);
        urx_with_model(id, [](rx_model &m) {
            m.source = SOURCE_FUNCTION;
            m.source_fn = pattern_source;
        });
        ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
        ASSERT_EQ(tarvik_set_sample_type(device, TARVIK_SAMPLE_UINT16), TARVIK_SUCCESS);
        ASSERT_EQ(tarvik_set_samplerate(device, rate), TARVIK_SUCCESS);
        ASSERT_EQ(tarvik_set_packing(device, packing), TARVIK_SUCCESS);
        buffer_size = packing ? 294912 : 524288;
        count = packing ? 196608 : 262144;
    }
    void prepare(checker &c)
    {
        c.id = id;
        c.buffer_size = buffer_size;
        c.expected_count = count;
        urx_set_budget(id, (int64_t)(c.ahead * buffer_size));
    }
    void TearDown() override
    {
        if (device != nullptr) {
            EXPECT_EQ(tarvik_close(device), TARVIK_SUCCESS);
        }
        usbfs_test::TearDown();
    }
    int id = -1;
    tarvik_device *device = nullptr;
    uint32_t buffer_size = 0;
    int32_t count = 0;
};

class UsbfsRatesThreads : public UsbfsStreamingThreads,
                            public ::testing::WithParamInterface<stream_case> {};

} // namespace

// Two seconds of samples, each one checked, none dropped; the URBs as
// libusb submits them with and without scatter-gather.
TEST_P(UsbfsRatesThreads, TwoSecondsEverySampleChecked)
{
    const stream_case p = GetParam();
    open_receiver(p.scatter_gather, p.packing, p.rate);
    urx_with_model(id, [&](rx_model &m) { EXPECT_EQ(m.sample_rate, p.rate); });
    checker c;
    prepare(c);
    urx_reset_stats(id);
    ASSERT_EQ(tarvik_start_rx(device, check_block, &c), TARVIK_SUCCESS);
    const uint64_t two_seconds = 2ull * p.rate;
    ASSERT_TRUE(urx_wait_for([&] { return c.samples.load() >= two_seconds; }, 120000))
        << c.samples.load();
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(c.wrong.load(), 0u);
    EXPECT_EQ(c.dropped.load(), 0u);
    EXPECT_EQ(c.bad_count.load(), 0);
    const urx_stats s = urx_get_stats(id);
    // 16 transfers in flight: one URB each with scatter-gather, else URBs
    // of 16 KiB (32 per transfer unpacked, 18 packed).
    const int urbs_per_transfer = p.scatter_gather ? 1 : (int)(buffer_size / 16384);
    EXPECT_EQ(s.bulk_lengths,
              (std::set<int>{p.scatter_gather ? (int)buffer_size : 16384}));
    EXPECT_EQ(s.max_outstanding, 16 * urbs_per_transfer);
    EXPECT_EQ(s.outstanding, 0);
    urx_with_model(id, [](rx_model &m) { EXPECT_EQ(m.receiver_mode, 0); });
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UsbfsRatesThreads,
    ::testing::Values(stream_case{"At12Msps", 12000000, false, true},
                      stream_case{"At12MspsWithoutScatterGather", 12000000, false, false},
                      stream_case{"At24MspsPacked", 24000000, true, true},
                      stream_case{"At24MspsPackedWithoutScatterGather", 24000000, true, false}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return info.param.name; });

// Gain changes from inside the callback, on every block, while the stream
// goes on: every request answered, every sample still in order.
TEST_F(UsbfsStreamingThreads, ControlRequestsFromTheCallbackWhileStreaming)
{
    open_receiver(false, false, 12000000);
    urx_with_model(id, [](rx_model &m) { m.db_per_step = 0; }); // samples unscaled
    checker c;
    prepare(c);
    c.change_gain = true;
    ASSERT_EQ(tarvik_start_rx(device, check_block, &c), TARVIK_SUCCESS);
    ASSERT_TRUE(urx_wait_for([&] { return c.blocks.load() >= 30; }, 60000));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(c.gain_failures.load(), 0);
    EXPECT_EQ(c.wrong.load(), 0u);
    EXPECT_EQ(c.dropped.load(), 0u);
    urx_with_model(id, [](rx_model &m) { EXPECT_GE(m.lna, 0); });
}

// Stop while every transfer waits on the receiver: each is discarded before
// it completed, the stop returns, and a new start streams from the
// receiver's first sample again.
TEST_F(UsbfsStreamingThreads, StopWithTransfersInFlightThenStartAgain)
{
    for (bool scatter_gather : {true, false}) {
        SCOPED_TRACE(scatter_gather ? "scatter-gather" : "16 KiB URBs");
        open_receiver(scatter_gather, false, 12000000);
        checker c;
        prepare(c);
        ASSERT_EQ(tarvik_start_rx(device, check_block, &c), TARVIK_SUCCESS);
        ASSERT_TRUE(urx_wait_for([&] { return c.blocks.load() >= 3; }));
        urx_set_paused(id, true);
        const int urbs = 16 * (scatter_gather ? 1 : 32);
        ASSERT_TRUE(urx_wait_for([&] { return urx_get_stats(id).pending == urbs; }))
            << urx_get_stats(id).pending;
        urx_reset_stats(id);
        EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
        urx_stats s = urx_get_stats(id);
        EXPECT_EQ(s.discarded, (uint64_t)urbs);
        EXPECT_EQ(s.discard_refused, 0u);
        EXPECT_EQ(s.outstanding, 0);
        EXPECT_EQ(tarvik_is_streaming(device), 0);

        urx_set_paused(id, false);
        checker again;
        prepare(again);
        ASSERT_EQ(tarvik_start_rx(device, check_block, &again), TARVIK_SUCCESS);
        ASSERT_TRUE(urx_wait_for([&] { return again.blocks.load() >= 5; }));
        EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
        EXPECT_EQ(again.wrong.load(), 0u);
        EXPECT_EQ(again.dropped.load(), 0u);
        EXPECT_EQ(c.wrong.load(), 0u);
        EXPECT_EQ(urx_get_stats(id).outstanding, 0);
        EXPECT_EQ(tarvik_close(device), TARVIK_SUCCESS);
        device = nullptr;
        urx_unplug(id);
    }
}

// Another thread stops, or closes, while the callback is running: the call
// waits for the callback, no callback comes after it, nothing stays in
// flight.
TEST_F(UsbfsStreamingThreads, StopAndCloseFromAnotherThreadWhileTheCallbackRuns)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        open_receiver(true, false, 12000000);
        checker c;
        prepare(c);
        ASSERT_EQ(tarvik_start_rx(device, check_block, &c), TARVIK_SUCCESS);
        ASSERT_TRUE(urx_wait_for([&] { return c.blocks.load() >= 2; }));
        c.hold = true;
        ASSERT_TRUE(urx_wait_for([&] { return c.in_callback.load(); }));
        tarvik_device *d = device;
        auto done = std::async(std::launch::async, [d, close] {
            return close ? tarvik_close(d) : tarvik_stop_rx(d);
        });
        // The call cannot finish while the callback holds the block.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        c.hold = false;
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(done.get(), TARVIK_SUCCESS);
        c.after_stop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(c.calls_after_stop.load(), 0);
        EXPECT_EQ(c.wrong.load(), 0u);
        EXPECT_EQ(urx_get_stats(id).outstanding, 0);
        if (!close) {
            EXPECT_EQ(tarvik_close(device), TARVIK_SUCCESS);
        }
        device = nullptr;
        urx_unplug(id);
    }
}

// Unplugged while streaming: the stream ends by itself, stop and close
// return, and every URB came back.
TEST_F(UsbfsStreamingThreads, UnplugWhileStreaming)
{
    for (bool scatter_gather : {true, false}) {
        SCOPED_TRACE(scatter_gather ? "scatter-gather" : "16 KiB URBs");
        open_receiver(scatter_gather, false, 12000000);
        checker c;
        prepare(c);
        c.ahead = 1000000; // no limit: transfers in flight at the unplug
        ASSERT_EQ(tarvik_start_rx(device, check_block, &c), TARVIK_SUCCESS);
        ASSERT_TRUE(urx_wait_for([&] { return c.blocks.load() >= 3; }));
        urx_unplug(id);
        ASSERT_TRUE(urx_wait_for([&] { return tarvik_is_streaming(device) == 0; }, 30000));
        tarvik_device *d = device;
        device = nullptr;
        auto done = std::async(std::launch::async, [d] {
            const int stop = tarvik_stop_rx(d);
            const int close = tarvik_close(d);
            return std::make_pair(stop, close);
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto results = done.get();
        // The receiver-off request cannot reach it any more.
        EXPECT_EQ(results.first, TARVIK_ERROR_LIBUSB);
        EXPECT_EQ(results.second, TARVIK_ERROR_LIBUSB);
        EXPECT_EQ(c.wrong.load(), 0u);
        EXPECT_EQ(urx_get_stats(id).outstanding, 0);
    }
}
