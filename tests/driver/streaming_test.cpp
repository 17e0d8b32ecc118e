// The streaming engine against the simulated receiver: ring order, drop
// counts, internal stops, busy starts, unplug, stalls and block forms. The
// suite runs under ThreadSanitizer in CI.
#include <dirent.h>

#include <cstdio>
#include <string>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "device.h"
#include "sample_convert.h"
#include "sim_fixture.h"

namespace {

// Samples in one full buffer: 262144 two-byte samples take 524288 bytes, and 196608 packed ones
// take 294912, at 12 bytes for each 8 samples.
constexpr int32_t unpacked_count = 262144;
constexpr int32_t packed_count = 196608;

// 7 is odd, so 4096 consecutive indexes give every 12-bit code exactly once, and a code fixes its
// index modulo 4096. Both block sizes are multiples of 4096, so full blocks all start on the same
// code; exact loss counts are therefore compared as numbers in the slow callback test.
uint16_t ramp(uint64_t index)
{
    return (uint16_t)((index * 7) & 4095);
}

struct block_info {
    int32_t count;
    uint64_t dropped;
    int32_t type;
    uint16_t codes[16]; // first samples as 12-bit codes
};

// Context of the sample callback: records every block, checks the ramp
// continues across blocks and losses, and can stop or hold the stream.
struct recorder {
    // Guards blocks alone. The counters are atomic because the test thread polls them while the
    // callback runs.
    std::mutex lock;
    std::vector<block_info> blocks;
    std::atomic<int> n{0};
    std::atomic<int> ramp_errors{0};
    // The default -1 matches no block, as indexes start at 0.
    int return_one_at = -1;             // block index that returns 1
    bool check_ramp = true;             // sample type 4 blocks follow the ramp
    // Runs on the callback's thread after the block is recorded, and may hold the stream by not
    // returning. Its result becomes the callback's, unless return_one_at picks this block.
    int (*hook)(recorder *, tarvik_transfer *, int index) = nullptr;
    int sim_id = -1;
    uint64_t next_index = 0; // consumer thread only
    bool started = false;    // consumer thread only
};

int record_callback(tarvik_transfer *t)
{
    recorder *r = (recorder *)t->ctx;
    block_info b = {};
    b.count = t->sample_count;
    b.dropped = t->dropped_samples;
    b.type = t->sample_type;
    // n counts finished callbacks, so before the increment it is the zero-based index of this
    // block.
    const int index = r->n.load();
    if (t->sample_type == TARVIK_SAMPLE_UINT16) {
        const uint16_t *s = (const uint16_t *)t->samples;
        for (int i = 0; i < 16; i++)
            b.codes[i] = s[i];
        if (r->check_ramp) {
            // Exactly one k fits a 12-bit code. A first sample above 4095 fits none, which leaves
            // next_index at 0 and makes the comparison below count an error.
            if (!r->started) {
                // The ramp advances by 7 per sample; find the stream index
                // modulo 4096 of the first sample, enough to check the rest.
                for (uint64_t k = 0; k < 4096; k++)
                    if (ramp(k) == s[0]) {
                        r->next_index = k;
                        break;
                    }
                r->started = true;
            }
            // The losses lie ahead of this block, so the expected index skips them before the
            // comparison.
            r->next_index += t->dropped_samples;
            int bad = 0;
            for (int32_t i = 0; i < t->sample_count; i++)
                bad += s[i] != ramp(r->next_index + (uint64_t)i);
            // One error per bad block, however many of its samples differ.
            if (bad)
                r->ramp_errors++;
            r->next_index += (uint64_t)t->sample_count;
        }
    }
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->blocks.push_back(b);
    }
    int result = 0;
    if (r->hook != nullptr)
        result = r->hook(r, t, index);
    // Last on purpose: a test that sees n >= k finds k blocks recorded and their hooks finished,
    // and a block held in the hook is not counted yet.
    r->n++;
    return index == r->return_one_at ? 1 : result;
}

std::vector<block_info> blocks_of(recorder &r)
{
    // Returns a copy, as the callback may still be appending while the test looks at the blocks.
    std::lock_guard<std::mutex> g(r.lock);
    return r.blocks;
}

// Threads of this process named as the driver names its streaming threads.
int streaming_threads()
{
    // Linux keeps one directory per thread here, with the thread's name in comm. A failure gives
    // -1, which matches neither of the counts the tests expect.
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        char name[32] = {};
        // A thread may end between the listing and this open; it is then left out of the count.
        if (FILE *f = fopen(path.c_str(), "r")) {
            if (fgets(name, sizeof name, f) != nullptr)
                n += strncmp(name, "tarvik-", 7) == 0;
            fclose(f);
        }
    }
    closedir(d);
    return n;
}

class StreamingThreads : public sim_bus_test {
protected:
    void SetUp() override
    {
        sim_bus_test::SetUp();
        id = simrx_add_receiver(0x5EED);
        ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
        ASSERT_EQ(tarvik_set_sample_type(device, TARVIK_SAMPLE_UINT16), TARVIK_SUCCESS);
        // Lets a hook, which is handed the recorder, reach the simulated receiver.
        rec.sim_id = id;
    }
    void TearDown() override
    {
        // Closing comes before the base checks for leftover handles. It also ends a stream that a
        // failed assertion left running, while rec, its callback context, still exists. The unplug
        // test closes the device itself and clears the pointer.
        if (device != nullptr)
            tarvik_close(device);
        sim_bus_test::TearDown();
    }
    int id = -1;
    tarvik_device *device = nullptr;
    recorder rec;
};

} // namespace

TEST_F(StreamingThreads, BlocksArriveInOrderThroughTheRing)
{
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_is_streaming(device), TARVIK_TRUE);
    // Forty blocks exceed the 16 transfers in flight and the blocks the ring holds taken together,
    // so buffers have to be reused.
    ASSERT_TRUE(wait_for([&] { return rec.n.load() >= 40; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_is_streaming(device), 0);
    EXPECT_EQ(simrx_transfers_in_flight(id), 0);
    EXPECT_EQ(simrx_receiver_mode(id), 0);
    EXPECT_EQ(rec.ramp_errors.load(), 0);
    for (const block_info &b : blocks_of(rec)) {
        EXPECT_EQ(b.count, unpacked_count);
        EXPECT_EQ(b.type, TARVIK_SAMPLE_UINT16);
        // The unpaced source may outrun the callback, so losses are allowed, but only in whole
        // buffers.
        EXPECT_EQ(b.dropped % unpacked_count, 0u);
    }
}

namespace {

// Source: the ramp, stalling the endpoint once the 17th transfer is filled.
std::atomic<int> fills{0};
// The values follow the stream index, so the ramp carries on unbroken once the stall is lifted.
// Comparing with exactly 17 sets the stall once; later fills do not set it again.
void stall_after_17(uint16_t *s, uint32_t count, uint64_t first, void *user)
{
    for (uint32_t i = 0; i < count; i++)
        s[i] = ramp(first + i);
    if (++fills == 17)
        simrx_set_stalled(*(int *)user, 1);
}

// Holds the first block until 16 more transfers have completed and been
// handled: 11 fill the ring, 5 are discarded. Then streams paced.
int hold_first_block(recorder *r, tarvik_transfer *, int index)
{
    if (index != 0)
        return 0;
    // 17 completions are the held block and the 16 after it. Having 16 in flight again shows that
    // each completed transfer was dealt with and resubmitted, so the number of discards is final.
    const bool all_in = wait_for([&] {
        return simrx_completions(r->sim_id) == 17 && simrx_transfers_in_flight(r->sim_id) == 16;
    });
    EXPECT_TRUE(all_in);
    // Pacing is switched on before the stall is lifted; in the other order the source could outrun
    // the callback again and add losses.
    simrx_set_paced(r->sim_id, 1);
    simrx_set_stalled(r->sim_id, 0);
    return 0;
}

} // namespace

TEST_F(StreamingThreads, SlowCallbackDropCountIsExact)
{
    // The counter is global, so a repeated run in the same process would otherwise start past 17
    // and never stall.
    fills = 0;
    simrx_set_source(id, stall_after_17, &id);
    rec.hook = hold_first_block;
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return rec.n.load() >= 16; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    const auto blocks = blocks_of(rec);
    for (size_t i = 0; i < 16; i++) {
        // Block 0 is held and blocks 1 to 11 wait in the ring. The five discarded transfers come
        // next, so block 12, the first delivered after them, reports 5 * 262144 = 1310720 lost
        // samples.
        const uint64_t expected = i == 12 ? 5ull * unpacked_count : 0;
        EXPECT_EQ(blocks[i].dropped, expected) << "block " << i;
    }
    EXPECT_EQ(rec.ramp_errors.load(), 0);
}

TEST_F(StreamingThreads, CallbackReturningOneEndsStreaming)
{
    // Index 2 is the third block, hence exactly three callbacks below.
    rec.return_one_at = 2;
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return tarvik_is_streaming(device) == 0; }));
    EXPECT_TRUE(wait_for([&] { return simrx_transfers_in_flight(id) == 0; }));
    // Leaves time for a wrongly delivered fourth block to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rec.n.load(), 3);
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);

    // A fresh recorder finds its own place in the ramp, so the second stream need not continue the
    // first.
    recorder again;
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &again), TARVIK_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return again.n.load() >= 3; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(again.ramp_errors.load(), 0);
}

TEST_F(StreamingThreads, StartTwiceIsBusyAndKeepsTheRunningStream)
{
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return rec.n.load() >= 2; }));
    // Empties the log so that any request sent by the refused start would show.
    simrx_clear_requests(id);
    recorder other;
    EXPECT_EQ(tarvik_start_rx(device, record_callback, &other), TARVIK_ERROR_BUSY);
    // The running stream is left alone: no receiver mode toggle, no halt
    // clear under the transfers in flight.
    EXPECT_EQ(simrx_request_count(id), 0u);
    EXPECT_EQ(simrx_receiver_mode(id), 1);
    const int before = rec.n.load();
    EXPECT_TRUE(wait_for([&] { return rec.n.load() >= before + 3; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(other.n.load(), 0); // blocks still went to the first context
    EXPECT_EQ(rec.ramp_errors.load(), 0);
}

TEST_F(StreamingThreads, UnplugEndsBothThreads)
{
    // An open but idle device has no streaming threads, so the two counted below come from the
    // start.
    ASSERT_EQ(streaming_threads(), 0);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return rec.n.load() >= 2; }));
    EXPECT_EQ(streaming_threads(), 2);
    simrx_unplug(id);
    EXPECT_TRUE(wait_for([&] { return tarvik_is_streaming(device) == 0; }));
    // Both threads end by themselves, with every transfer back.
    EXPECT_TRUE(wait_for([&] { return streaming_threads() == 0; }));
    EXPECT_EQ(simrx_transfers_in_flight(id), 0);
    // No callback may come after both threads have ended; the pause gives a late one time to
    // appear.
    const int delivered = rec.n.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rec.n.load(), delivered);
    // The receiver-off request cannot reach the receiver any more.
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_ERROR_LIBUSB);
    EXPECT_EQ(tarvik_close(device), TARVIK_ERROR_LIBUSB);
    // Keeps TearDown from closing the device a second time.
    device = nullptr;
}

TEST_F(StreamingThreads, StopOnIdleSendsOnlyReceiverOff)
{
    // Drops the requests logged while the fixture set up the device.
    simrx_clear_requests(id);
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    const auto log = request_log(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request_type, 0x40);
    EXPECT_EQ(log[0].request, 1);
    EXPECT_EQ(log[0].value, 0);
    EXPECT_EQ(log[0].index, 0);
}

TEST_F(StreamingThreads, StalledEndpointStopsWithEveryTransferBack)
{
    // Stalled before the start, so all 16 transfers are submitted and none completes. The stop
    // then has to get them back without any data arriving.
    simrx_set_stalled(id, 1);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tarvik_is_streaming(device), TARVIK_TRUE);
    EXPECT_EQ(simrx_transfers_in_flight(id), 16);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(simrx_transfers_in_flight(id), 0);
    EXPECT_EQ(rec.n.load(), 0);
    // Close and a packing change free the buffers; none is in use now.
    EXPECT_EQ(tarvik_set_packing(device, 1), TARVIK_SUCCESS);
}

TEST_F(StreamingThreads, ShortTransferEndsStreaming)
{
    simrx_short_transfer(id, 3);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return tarvik_is_streaming(device) == 0; }));
    EXPECT_TRUE(wait_for([&] { return simrx_transfers_in_flight(id) == 0; }));
    // An upper limit, as fewer blocks may have reached the callback when streaming ends.
    EXPECT_LE(rec.n.load(), 3);
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
}

TEST_F(StreamingThreads, FailedSubmissionLeavesDeviceIdle)
{
    // Five submissions succeed and the next one fails.
    simrx_fail_submit(id, 5);
    EXPECT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_ERROR_LIBUSB);
    EXPECT_EQ(tarvik_is_streaming(device), 0);
    EXPECT_EQ(simrx_receiver_mode(id), 0); // the receiver does not go on streaming
    EXPECT_EQ(simrx_transfers_in_flight(id), 0); // the five submitted came back
    // The internal flags must be back at 0 as well, as the device has to accept the new start
    // below.
    EXPECT_EQ(device->streaming.load(), 0);
    EXPECT_EQ(device->stop_requested.load(), 0);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return rec.n.load() >= 2; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
}

TEST_F(StreamingThreads, PackedStreamingDeliversUnpackedSamples)
{
    // Has to come before the start, as the change is refused while streaming.
    ASSERT_EQ(tarvik_set_packing(device, 1), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return rec.n.load() >= 5; }));
    // Packing cannot change under the running stream: no request is sent.
    simrx_clear_requests(id);
    EXPECT_EQ(tarvik_set_packing(device, 0), TARVIK_ERROR_BUSY);
    EXPECT_EQ(tarvik_set_conversion_filter_int16(device, nullptr, 0), TARVIK_ERROR_BUSY);
    EXPECT_EQ(simrx_request_count(id), 0u);
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    // An unbroken ramp also shows that the unpacking keeps the samples in stream order.
    EXPECT_EQ(rec.ramp_errors.load(), 0);
    for (const block_info &b : blocks_of(rec))
        EXPECT_EQ(b.count, packed_count);
}

TEST_F(StreamingThreads, FailedPackingChangeLeavesNoPoolUntilTheOtherValue)
{
    // The very first transfer allocation of the new pool fails.
    simrx_fail_alloc_transfer(0);
    EXPECT_EQ(tarvik_set_packing(device, 1), TARVIK_ERROR_NO_MEM);
    EXPECT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_ERROR_OTHER);
    EXPECT_EQ(tarvik_is_streaming(device), 0);
    EXPECT_EQ(device->streaming.load(), 0); // idle, not half started
    EXPECT_EQ(simrx_receiver_mode(id), 0);
    // Packing is on already: the same value allocates nothing.
    EXPECT_EQ(tarvik_set_packing(device, 1), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_ERROR_OTHER);
    // A value different from the current one builds a new pool, after which streaming can start.
    EXPECT_EQ(tarvik_set_packing(device, 0), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_start_rx(device, record_callback, &rec), TARVIK_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return rec.n.load() >= 2; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
}

namespace {

// Captures the first block as 12-bit codes, whatever its form, then ends.
struct form_capture {
    std::atomic<int> done{0};
    // A copy of the block's description; the sample values the test compares are kept in codes.
    tarvik_transfer block = {};
    std::vector<uint16_t> codes; // first 64 samples as codes
};

int capture_form(tarvik_transfer *t)
{
    form_capture *c = (form_capture *)t->ctx;
    // Blocks that still arrive after the first leave the capture alone and ask again for the end.
    if (c->done.load())
        return 1;
    c->block = *t;
    c->codes.resize(64);
    switch (t->sample_type) {
    case TARVIK_SAMPLE_FLOAT32_PAIRS:
    // Undoes the scaling of (code - 2048) / 2048: 0.99951171875 gives back 4095 and -1 gives 0.
    // For pairs, the 64 values are the first 32 pairs in memory order.
    case TARVIK_SAMPLE_FLOAT32:
        for (int i = 0; i < 64; i++)
            c->codes[i] = (uint16_t)std::lround(((const float *)t->samples)[i] * 2048 + 2048);
        break;
    case TARVIK_SAMPLE_INT16_PAIRS:
    // Undoes (code - 2048) * 16: 32752 >> 4 is 2047, which gives 4095, and -32768 gives 0.
    case TARVIK_SAMPLE_INT16:
        for (int i = 0; i < 64; i++)
            c->codes[i] = (uint16_t)((((const int16_t *)t->samples)[i] >> 4) + 2048);
        break;
    case TARVIK_SAMPLE_UINT16:
        memcpy(c->codes.data(), t->samples, 128);
        break;
    default: // the buffer as received
        // The sample type does not tell whether raw data is packed, but the buffer's sample count
        // does. 64 packed samples are 8 groups, or 96 bytes.
        if (tarvik_samples_per_buffer(t->device) == (uint32_t)packed_count)
            unpack_samples_scalar((const uint8_t *)t->samples, c->codes.data(), 64);
        else
            memcpy(c->codes.data(), t->samples, 128);
        break;
    }
    // Set after block and codes, so a test that reads 1 sees both complete.
    c->done = 1;
    return 1;
}

} // namespace

TEST_F(StreamingThreads, BlockFormForEverySampleType)
{
    for (int packing = 0; packing <= 1; packing++) {
        ASSERT_EQ(tarvik_set_packing(device, (uint8_t)packing), TARVIK_SUCCESS);
        const int32_t n = packing ? packed_count : unpacked_count;
        for (int32_t type = 0; type <= 5; type++) {
            ASSERT_EQ(tarvik_set_sample_type(device, type), TARVIK_SUCCESS);
            form_capture c;
            ASSERT_EQ(tarvik_start_rx(device, capture_form, &c), TARVIK_SUCCESS);
            // The callback's return of 1 ends each stream. The stop below leaves the device idle,
            // so the next type or packing can be set.
            ASSERT_TRUE(wait_for([&] { return tarvik_is_streaming(device) == 0; }));
            EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
            ASSERT_EQ(c.done.load(), 1);
            // A pair counts as one sample, so these types report 131072 unpacked or 98304 packed.
            const bool pairs = type == 0 || type == 2;
            EXPECT_EQ(c.block.sample_count, pairs ? n / 2 : n) << packing << " " << type;
            EXPECT_EQ(c.block.sample_type, type);
            EXPECT_EQ(c.block.dropped_samples, 0u);
            EXPECT_EQ(c.block.device, device);
            // The ramp steps by 7 codes per sample in every form.
            for (int i = 1; i < 64; i++)
                EXPECT_EQ((c.codes[i] - c.codes[i - 1]) & 4095, 7)
                    << "packing " << packing << " type " << type << " at " << i;
        }
    }
}

namespace {

// Highest deviation from mid-scale in the block.
int max_deviation(const tarvik_transfer *t)
{
    // Reads the block as 16-bit codes, so the device must be set to TARVIK_SAMPLE_UINT16, as the
    // fixture does.
    const uint16_t *s = (const uint16_t *)t->samples;
    int m = 0;
    for (int32_t i = 0; i < t->sample_count; i++)
        m = std::max(m, std::abs((int)s[i] - 2048));
    return m;
}

struct gain_loop {
    std::atomic<int> n{0};
    // No deviation is negative, so -1 shows a measurement that was never made.
    std::atomic<int> before{-1}, after{-1};
};

// Lowers the gain from inside the callback, as the automatic gain does.
int gain_callback(tarvik_transfer *t)
{
    gain_loop *g = (gain_loop *)t->ctx;
    const int index = g->n.load();
    // Block 1 is measured before the gain changes. The second measurement waits for block 20, so
    // that blocks filled at the old gain have passed.
    if (index == 1) {
        g->before = max_deviation(t);
        EXPECT_EQ(tarvik_set_linearity_gain(t->device, 11), TARVIK_SUCCESS);
    } else if (index == 20) {
        g->after = max_deviation(t);
    }
    g->n++;
    return 0;
}

} // namespace

TEST_F(StreamingThreads, StreamedAmplitudeFollowsTheGain)
{
    // The last argument of 0 leaves out the bursts, so the highest deviation is the tone's own
    // amplitude of 400.
    simrx_set_source_tone(id, 400, 16, 0);
    ASSERT_EQ(tarvik_set_linearity_gain(device, 21), TARVIK_SUCCESS);
    EXPECT_EQ(simrx_last_gain(id), 21);
    gain_loop g;
    ASSERT_EQ(tarvik_start_rx(device, gain_callback, &g), TARVIK_SUCCESS);
    // n reaches 21 only after the callback for index 20 has stored its measurement.
    ASSERT_TRUE(wait_for([&] { return g.n.load() > 20; }));
    EXPECT_EQ(tarvik_stop_rx(device), TARVIK_SUCCESS);
    EXPECT_EQ(simrx_last_gain(id), 11);
    EXPECT_EQ(g.before.load(), 400);
    // Ten steps of 2 dB down: a tenth of the amplitude.
    EXPECT_EQ(g.after.load(), 40);
}
