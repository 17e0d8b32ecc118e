// The message callback of a receiver run: level scales, statistics, gain
// histogram and the appending to every active format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "adsb_parser.h"
#include "autogain.h"
#include "formats.h"
#include "rx_callback.h"
#include "settings.h"
#include "stats.h"
#include "synth.h"
#include "tarvik.h"
#include "write_frame.h"

namespace {

// Follows a message from raw samples to the output buffers. The level scale is checked against a
// table; one fixture calls adsb_data_callback() directly, the other feeds whole sample blocks to
// rx_callback(), whose parser calls that same function back. Output ends in capture_sink(), which
// collects it in sunk, so a test has to force a flush with write_frame() before it looks there.
// Settings, active formats, sink and statistics are process-wide: both fixtures save the first
// three, reset the statistics, and put the saved values back.
struct level_case {
    int32_t mode;
    float level;
    float noise;
    uint32_t expected;
};

TEST(RxCallbackLevel, BothScalesWithTheirLimits)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Results are cut to whole numbers and held within 1 to 65535. Mode 2 at level 100 gives 10 x
    // 16.004 = 160; mode 1 at 5 over 5 gives 65535 / 128 = 511.99, so 511. 16769025 and its
    // successor both lie below 2^24, so a float holds them exactly and the full-scale edge is met
    // without rounding.
    const level_case cases[] = {
        // rms: sqrt(level) x 65535 / 4095
        {2, 0.0f, 1.0f, 1},
        {2, 1.0f, 1.0f, 16},
        {2, 100.0f, 1.0f, 160},
        {2, 16769025.0f, 1.0f, 65535}, // 4095 squared is full scale exactly
        {2, 16769026.0f, 1.0f, 65535},
        {2, 1e30f, 1.0f, 65535},       // far past 2^32: saturates, never wraps
        {2, inf, 1.0f, 65535},
        {7, 100.0f, 1.0f, 160},        // any mode but 1 is rms
        // snr: sqrt(level / 2^14 / noise) x 65535
        {1, 5.0f, 5.0f, 511},
        {1, 16384.0f * 3.0f, 3.0f, 65535},
        {1, 0.0f, 2.0f, 1},
        {1, 1e38f, 1.0f, 65535},
        {1, 0.0f, 0.0f, 1},            // 0/0 has no level: the floor
        {1, 10.0f, 0.0f, 65535},       // an infinite ratio is full scale
    };
    for (const level_case &c : cases)
        EXPECT_EQ(signal_level(c.level, c.noise, c.mode), c.expected)
            << "mode " << c.mode << " level " << c.level << " noise " << c.noise;
}

struct sink_record {
    int format;
    std::string data;
};
std::vector<sink_record> sunk;

// Copies the bytes, so a record stays valid after the write buffers are reset or filled again.
void capture_sink(const char *data, uint32_t length, int format)
{
    sunk.push_back({format, std::string(data, length)});
}

class MessageCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_settings = settings;
        memcpy(saved_active, format_active, sizeof saved_active);
        saved_sink = output_sink;
        output_sink = capture_sink;
        sunk.clear();
        // Bytes left over from an earlier test would otherwise reach sunk with the next flush.
        write_buffers_reset();
        stats_reset(stats_active);
        memset(autogain_buckets, 0, sizeof autogain_buckets);
        settings.flush_interval = 60000;
    }
    void TearDown() override
    {
        settings = saved_settings;
        memcpy(format_active, saved_active, sizeof saved_active);
        output_sink = saved_sink;
        // Drops what the test left unflushed, so that it cannot go to the sink restored just
        // above.
        write_buffers_reset();
    }
    adsb_settings saved_settings;
    int32_t saved_active[OUTPUT_FORMAT_COUNT];
    output_sink_fn *saved_sink;
};

// The downlink format is the top five bits of the first byte: 0x8D >> 3 is 17 here, 0x20 >> 3 is 4
// in the next array. Bytes 1 to 3 hold the address 3C6756 that the tests pass along.
const uint8_t df17[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                          0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};
const uint8_t df4[7] = {0x20, 0x00, 0x07, 0x1D, 0x4F, 0x3C, 0x21};

// Sums the histogram, so a test can tell that a message was entered without depending on the
// bucket it went to.
uint32_t buckets_total()
{
    uint32_t n = 0;
    for (uint32_t b : autogain_buckets)
        n += b;
    return n;
}

TEST_F(MessageCallback, AppendsToEveryActiveFormatWithTheLevel)
{
    memset(format_active, 0, sizeof format_active);
    format_active[FORMAT_AVR_STRICT] = 1;
    format_active[FORMAT_TKAVR] = 1;
    settings.rssi_mode = 2;
    settings.autogain = 0;
    // Passed by address as the callback's last argument; the value must come out again as the
    // samples per chip of the TKAVR frames.
    uint32_t r = 10;
    adsb_data_callback(df17, 14, 0x3C6756, 100.0f, 4.0f, 1000, &r);
    adsb_data_callback(df4, 7, 0x123456, 100.0f, 4.0f, 2000, &r);
    EXPECT_TRUE(sunk.empty()); // neither full nor old yet

    // The age flush hands over what collected, in format order.
    write_frame(2000 + 60001);
    // Two records for three frames: each format's buffer reaches the sink in one piece, so both
    // TKAVR frames sit in sunk[1].
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].format, FORMAT_AVR_STRICT);
    EXPECT_EQ(sunk[0].data, "*8D3C675658C394005B5630A54E06;\r\n"); // DF 4 left out
    EXPECT_EQ(sunk[1].format, FORMAT_TKAVR);
    // The TKAVR layout belongs to its writer; what matters here are the
    // callback's arguments: timestamp, samples per chip and level 160.
    char expected[128];
    // The writer returns the end of what it wrote, so the second frame follows the first directly
    // and p marks the end of the expected text.
    char *p = write_frame_tk_avr(expected, df17, 14, 1000, 10, 160);
    p = write_frame_tk_avr(p, df4, 7, 2000, 10, 160);
    EXPECT_EQ(sunk[1].data, std::string(expected, p));
}

TEST_F(MessageCallback, StatisticsAndGainHistogramByDownlinkFormat)
{
    memset(format_active, 0, sizeof format_active);
    uint32_t r = 6;
    settings.autogain = 1;
    const uint8_t df11[7] = {0x5D, 0x3C, 0x67, 0x56, 0x00, 0x00, 0x00};
    adsb_data_callback(df11, 7, 0x3C6756, 1000.0f, 2.0f, 10, &r);
    EXPECT_EQ(stats_active->df_counts[11], 1);
    EXPECT_EQ(stats_active->rssi_max, 0.0f); // levels only for DF 17
    EXPECT_EQ(buckets_total(), 1u);
    adsb_data_callback(df4, 7, 0x123456, 1000.0f, 2.0f, 20, &r);
    EXPECT_EQ(stats_active->df_counts[4], 1);
    EXPECT_EQ(buckets_total(), 1u); // DF 4 does not steer the gain
    adsb_data_callback(df17, 14, 0x3C6756, 1000.0f, 2.0f, 30, &r);
    EXPECT_EQ(stats_active->df_counts[17], 1);
    // Level 1000 is 10 x log10(1000) = 30 dB.
    EXPECT_NEAR(stats_active->rssi_max, 30.0f, 1e-4);
    EXPECT_EQ(buckets_total(), 2u);

    // Without autogain the histogram stands still while the statistics go on: the DF 17 count
    // rises to 2, the bucket total stays at 2.
    settings.autogain = 0;
    adsb_data_callback(df17, 14, 0x3C6756, 1000.0f, 2.0f, 40, &r);
    EXPECT_EQ(stats_active->df_counts[17], 2);
    EXPECT_EQ(buckets_total(), 2u);
}

} // namespace

// ---- the sample callback on real blocks ---------------------------------------

namespace {

// 2^18 samples; the 524288 samples lost in the test below are exactly two such blocks.
constexpr uint32_t BLOCK = 262144;

class SampleCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_settings = settings;
        memcpy(saved_active, format_active, sizeof saved_active);
        saved_sink = output_sink;
        output_sink = capture_sink;
        sunk.clear();
        write_buffers_reset();
        memset(format_active, 0, sizeof format_active);
        format_active[FORMAT_TKAVR] = 1;
        // At this rate a chip of half a microsecond is 6 samples long, the value samples_per_chip
        // holds.
        settings.samplerate = 12000000;
        settings.flush_interval = 60000;
        settings.autogain = 0;
        settings.verbose = 1;
        stats_reset(stats_active);
        // The sample clock cannot pass this value, so no period ends during a test unless the test
        // sets its own end.
        stats_next = INT64_MAX;
        // The address of samples_per_chip travels to the callback with every message, so it has to
        // be a member that outlives the parser, not a local of SetUp().
        parser = adsb_parser_create(6, 60, 0, 1, 4, 0, 5, 0, 4, 0xFF000000u,
                                    adsb_data_callback, &samples_per_chip);

        silence.assign(BLOCK, 2048);
        with_message.resize(BLOCK);
        synth_reply rep{};
        memcpy(rep.msg, df17, 14);
        rep.len = 14;
        rep.start = 100000;
        rep.amplitude = 800;
        synth_config cfg = synth_default_config(12000000);
        cfg.noise_rms = 5;
        synth_render(&cfg, &rep, 1, 0, with_message.data(), BLOCK);
    }
    void TearDown() override
    {
        adsb_parser_delete(parser);
        settings = saved_settings;
        memcpy(format_active, saved_active, sizeof saved_active);
        output_sink = saved_sink;
        write_buffers_reset();
        // A stop request left standing would make rx_callback() return 1 in later tests.
        do_exit = 0;
    }

    // Hands one block to rx_callback() the way a receiver does: the parser is the context, and
    // dropped is the number of samples lost just before this block. The transfer lives only for
    // the call.
    int feed(std::vector<uint16_t> &block, uint64_t dropped)
    {
        tarvik_transfer t{};
        t.ctx = parser;
        t.samples = block.data();
        t.sample_count = (int32_t)block.size();
        t.dropped_samples = dropped;
        t.sample_type = 4;
        return rx_callback(&t);
    }

    // Timestamps of the TKAVR frames handed over so far.
    std::vector<uint64_t> frame_times()
    {
        write_frame(UINT64_MAX / 2); // age flush of what is left
        std::vector<uint64_t> out;
        for (const sink_record &s : sunk) {
            size_t p = 0;
            // Eight hex digits of timestamp follow the semicolon. Without a further star the inner
            // find gives npos and the outer one then finds nothing, which ends the loop; the size
            // check ends it when the digits are incomplete.
            while ((p = s.data.find(";", s.data.find("*", p))) != std::string::npos &&
                   p + 9 <= s.data.size()) {
                out.push_back(strtoull(s.data.substr(p + 1, 8).c_str(), nullptr, 16));
                p = s.data.find("\r\n", p);
                if (p == std::string::npos)
                    break;
            }
        }
        return out;
    }

    adsb_settings saved_settings;
    int32_t saved_active[OUTPUT_FORMAT_COUNT];
    output_sink_fn *saved_sink;
    uint32_t samples_per_chip = 6;
    adsb_parser *parser = nullptr;
    std::vector<uint16_t> silence, with_message;
};

TEST_F(SampleCallback, LostSamplesMoveLaterTimestampsOnAndAreCounted)
{
    // Reference: the message in the second block, nothing lost.
    feed(silence, 0);
    feed(with_message, 0);
    for (int i = 0; i < 3; i++)
        feed(silence, 0);
    const std::vector<uint64_t> reference = frame_times();
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(stats_active->lost_buffers, 0u);

    // Same stream, but 524 288 samples were lost before the second block.
    adsb_parser_delete(parser);
    // A new parser starts its sample clock and its aircraft afresh, so the two runs differ in the
    // loss alone.
    parser = adsb_parser_create(6, 60, 0, 1, 4, 0, 5, 0, 4, 0xFF000000u, adsb_data_callback,
                                &samples_per_chip);
    sunk.clear();
    write_buffers_reset();
    stats_reset(stats_active);
    feed(silence, 0);
    testing::internal::CaptureStderr();
    feed(with_message, 524288);
    const std::string err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < 3; i++)
        feed(silence, 0);
    EXPECT_EQ(err, "/!\\ Lost 524288 samples /!\\\n");
    // Counted once for the gap, not once per missing block: two blocks' worth still gives 1.
    EXPECT_EQ(stats_active->lost_buffers, 1u);
    const std::vector<uint64_t> moved = frame_times();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0], reference[0] + 524288);
    EXPECT_EQ(rx_callback_alive_timestamp.load(), parser->decode_block_start);
    EXPECT_EQ(rx_callback_status.load(), RX_STATUS_IDLE);
    EXPECT_GE(stats_active->max_aircraft_count, 1);
    EXPECT_EQ(stats_active->max_aircraft_count, parser->aircraft_count);
    // One entry for each of the five feed() calls since the reset, all of them in bucket 4.
    EXPECT_EQ(stats_active->preamble_filter_count, 5u);
    EXPECT_EQ(stats_active->preamble_filter_buckets[4], 5u);
    EXPECT_GE(mono_used.tv_nsec, 0);
    EXPECT_LT(mono_used.tv_nsec, 1000000000);
    EXPECT_GT((int64_t)mono_used.tv_sec * 1000000000 + mono_used.tv_nsec, 0);
}

TEST_F(SampleCallback, PeriodEndsOnlyOnceTheClockIsPastItsEnd)
{
    feed(silence, 0);
    feed(silence, 0);
    const uint64_t ts = parser->decode_block_start;
    feed(silence, 0);
    // The sums below rely on this step: the clock now stands at ts + BLOCK, and the next two calls
    // bring it to ts + 2 and ts + 3 blocks.
    ASSERT_EQ(parser->decode_block_start, ts + BLOCK); // one block per call

    stats_now = 0;
    stats_next = (int64_t)(ts + 2 * BLOCK); // exactly the next call's clock
    adsb_stats *filling = stats_active;
    feed(silence, 0);
    EXPECT_EQ(stats_now, 0.0);
    EXPECT_EQ(stats_active, filling);

    stats_next = (int64_t)(ts + 3 * BLOCK) - 1; // one sample before it
    feed(silence, 0);
    EXPECT_NE(stats_now, 0.0);
    EXPECT_NE(stats_active, filling);
    // The next end is counted from the old end, not from the clock: 60 x 12000000 = 720000000
    // samples on, so the late sample does not shift later periods.
    EXPECT_EQ(stats_next, (int64_t)(ts + 3 * BLOCK) - 1 + 60LL * 12000000);
    // Any value but 0 marks a finished period as waiting, which must not leak into the next test.
    stats_now = 0;
}

TEST_F(SampleCallback, StopRequestStillProcessesTheBlock)
{
    feed(silence, 0);
    feed(silence, 0);
    feed(silence, 0);
    const uint64_t before = rx_callback_alive_timestamp.load();
    do_exit = 1;
    EXPECT_EQ(feed(silence, 0), 1);
    EXPECT_EQ(rx_callback_alive_timestamp.load(), before + BLOCK);
    // The return value follows the flag at each call, so clearing it lets the stream go on.
    do_exit = 0;
    EXPECT_EQ(feed(silence, 0), 0);
}

} // namespace
