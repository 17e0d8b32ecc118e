// Output buffers: the fill and age rules of the flush.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings.h"
#include "write_frame.h"

namespace {

// One call of the sink. The bytes are copied because the buffer they came from is filled again
// from its start after the flush.
struct flushed {
    int format;
    std::string data;
};

std::vector<flushed> sunk;

void record_sink(const char *data, uint32_t length, int format)
{
    sunk.push_back({format, std::string(data, length)});
}

// The buffers, send times, sink pointer and settings are globals, so every test starts from empty
// buffers with no active format, and TearDown puts the real sink and the default settings back for
// the tests that follow. A test switches on just the formats it needs through format_active.
class OutputBuffers : public testing::Test {
protected:
    void SetUp() override
    {
        sunk.clear();
        saved_sink = output_sink;
        output_sink = record_sink;
        write_buffers_reset();
        memset(format_active, 0, sizeof format_active);
        settings.flush_interval = 60000; // 5 ms at 12 MSPS
    }
    void TearDown() override
    {
        output_sink = saved_sink;
        write_buffers_reset();
        memset(format_active, 0, sizeof format_active);
        settings = adsb_settings_defaults;
    }
    output_sink_fn *saved_sink = nullptr;
};

const uint8_t df17[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                          0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
const uint8_t df11[7] = {0x5D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3};

TEST_F(OutputBuffers, FillThresholdIsStrictlyAbove1150)
{
    format_active[0] = 1;
    // 1150 bytes = 32 long AVR lines (32 bytes) + 7 short ones (18 bytes).
    uint64_t ts = 1;
    // Timestamp 1 is far less than flush_interval after the reset send time of 0, so the age rule
    // stays quiet and the fill rule alone can flush.
    for (int i = 0; i < 32; i++)
        append_frame(df17, 14, ts, 6, 100);
    for (int i = 0; i < 7; i++)
        append_frame(df11, 7, ts, 6, 100);
    EXPECT_TRUE(sunk.empty());
    EXPECT_EQ(write_pos[0] - write_buffer[0], 1150);
    // The check comes after the append: 1150 bytes are still held, this line makes 1168, and the
    // whole buffer goes out with the line that crossed the limit at its end.
    append_frame(df11, 7, ts, 6, 100);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].format, 0);
    EXPECT_EQ(sunk[0].data.size(), 1168u);
    EXPECT_EQ(sunk[0].data.substr(1150), "*5D4840D6202CC3;\r\n");
    EXPECT_EQ(write_pos[0], write_buffer[0]);
    // The send time is taken from the frame's timestamp, not from a clock.
    EXPECT_EQ(last_send[0], ts);
}

TEST_F(OutputBuffers, AgeFlushOnlyAfterTheInterval)
{
    format_active[3] = 1;
    append_frame(df11, 7, 60000, 6, 100);
    EXPECT_TRUE(sunk.empty()) << "exactly flush_interval after last_send is not old";
    append_frame(df11, 7, 60001, 6, 100);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].format, 3);
    // Both frames leave together. Each is 16 bytes: marker, type, six timestamp bytes, signal and
    // seven message bytes, none of them doubled.
    EXPECT_EQ(sunk[0].data.size(), 2u * 16);
    EXPECT_EQ(last_send[3], 60001u);

    // write_frame: the same rule without writing, also for an empty buffer.
    write_frame(120001);
    // 120001 - 60001 is exactly 60000, which is not yet old; one tick later the sink is called
    // even with zero bytes, and last_send moves on.
    EXPECT_EQ(sunk.size(), 1u);
    write_frame(120002);
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[1].data.size(), 0u);
    EXPECT_EQ(last_send[3], 120002u);
}

TEST_F(OutputBuffers, AgeIsASignedDifference)
{
    format_active[2] = 1;
    last_send[2] = 1000000;
    // A timestamp before last_send is not old (the difference is negative).
    append_frame(df11, 7, 10, 6, 100);
    // 20 - 1000000 would be a huge number if taken as unsigned and would flush at once; as a
    // signed value it is -999980.
    write_frame(20);
    EXPECT_TRUE(sunk.empty());
}

TEST_F(OutputBuffers, EveryActiveFormatGetsItsOwnBytes)
{
    format_active[0] = 1;
    format_active[1] = 1;
    format_active[2] = 1;
    format_active[3] = 1;
    // 0x20 >> 3 is 4, a downlink format that AVR-strict leaves out, so sunk[1] holds one line
    // where the others hold two frames.
    const uint8_t df4[7] = {0x20, 0, 0, 0, 0, 0, 0};
    append_frame(df17, 14, 5, 6, 0x1234);
    append_frame(df4, 7, 6, 6, 0x1234);
    write_frame(100000);
    ASSERT_EQ(sunk.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(sunk[i].format, i);
    EXPECT_EQ(sunk[0].data, "*8D4840D6202CC371C32CE0576098;\r\n*20000000000000;\r\n");
    EXPECT_EQ(sunk[1].data, "*8D4840D6202CC371C32CE0576098;\r\n");
    EXPECT_EQ(sunk[2].data, "*8D4840D6202CC371C32CE0576098;00000005;06;1234;\r\n"
                            "*20000000000000;00000006;06;1234;\r\n");
    EXPECT_EQ(sunk[3].data.size(), 23u + 16u);
}

TEST_F(OutputBuffers, NothingActiveDoesNothing)
{
    for (int i = 0; i < 100; i++)
        append_frame(df17, 14, (uint64_t)i * 100000, 6, 100);
    // The timestamps run far past the interval, yet an inactive format gets neither bytes nor a
    // new send time.
    write_frame(1ull << 40);
    EXPECT_TRUE(sunk.empty());
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++) {
        EXPECT_EQ(write_pos[i], write_buffer[i]);
        EXPECT_EQ(last_send[i], 0u);
    }
}

// A long stream of worst-case Beast frames never writes past a buffer.
TEST_F(OutputBuffers, WorstCaseFramesStayInsideTheBuffer)
{
    format_active[3] = 1;
    uint8_t msg[14];
    memset(msg, 0x1A, sizeof msg);
    settings.rssi_mode = 1;
    last_send[3] = 0x1A1A1A1A1A1Aull; // no age flush, only fill flushes
    size_t total = 0;
    for (int i = 0; i < 1000; i++) {
        // Every byte after the marker and type is 0x1A and is doubled: 2 + 2 * (6 + 1 + 14) = 44
        // bytes. With the limit at 1150, 26 frames (1144 bytes) stay and the 27th flushes 1188.
        append_frame(msg, 14, 0x1A1A1A1A1A1Aull, 6, 0x1A00);
        ASSERT_LE(write_pos[3] - write_buffer[3], WRITE_BUFFER_FILL);
    }
    settings.rssi_mode = 2;
    for (const flushed &f : sunk) {
        EXPECT_LE(f.data.size(), (size_t)WRITE_BUFFER_SIZE);
        EXPECT_GT(f.data.size(), (size_t)WRITE_BUFFER_FILL);
        total += f.data.size();
    }
    // No byte is lost between flushes: 37 flushes of 27 frames carry 999 of them, and the last one
    // is still in the buffer.
    EXPECT_EQ(total + (size_t)(write_pos[3] - write_buffer[3]), 1000u * 44);
}

} // namespace
