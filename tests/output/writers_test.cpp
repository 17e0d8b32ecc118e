// The four frame writers: exact bytes for a table of frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "beast_parser.h"
#include "formats.h"
#include "settings.h"

namespace {

// One call of a writer and the exact bytes it must give. format is the index into
// write_frame_format; rssi_mode is a global setting rather than an argument, so the test sets it
// before the call.
struct writer_case {
    const char *name;
    int format;
    std::vector<uint8_t> msg;
    uint64_t timestamp;
    unsigned samples_per_chip;
    unsigned level;
    int rssi_mode;
    std::string expected;
};

// 0x8D >> 3 is 17 and 0x5D >> 3 is 11. Neither this frame nor df11 contains 0x1A, so their Beast
// form is the message unchanged.
const std::vector<uint8_t> df17 = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                   0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
const std::vector<uint8_t> df11 = {0x5D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3};
const std::vector<uint8_t> df4 = {0x20, 0x00, 0x1A, 0xB8, 0x00, 0x01, 0x02};

// Takes ints so that characters and values above 127, such as 203, can stand in one list without
// narrowing. Zero bytes are kept, where a string made from a plain literal would end at the first
// one.
std::string bin(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// Appends the message as it is, without doubling 0x1A. A row whose message holds that byte must
// spell out its bytes with bin, as beast_msg_escape does.
std::string bin_msg(std::string head, const std::vector<uint8_t> &msg)
{
    for (uint8_t b : msg)
        head.push_back((char)b);
    return head;
}

// The top five bits of the first message byte are the downlink format: 0x90 >> 3 is 18, 0xC0 >> 3
// is 24. The strict rows let 11, 17, 18 and 19 through and expect no output for the others or for
// an empty message. In Beast rows, seven message bytes give type '2', and the other lengths tried
// (0, 13 and 14) give '3'. samples_per_chip stands for the sample rate: 6, 10 and 12 are 12, 20
// and 24 MSPS. At 20 MSPS, timestamp 3 becomes (18 + 5) / 10 = 2.
const writer_case cases[] = {
    {"avr_long", 0, df17, 0, 6, 1, 2, "*8D4840D6202CC371C32CE0576098;\r\n"},
    {"avr_short", 0, df11, 0, 6, 1, 2, "*5D4840D6202CC3;\r\n"},
    {"avr_length_0", 0, {}, 0, 6, 1, 2, "*;\r\n"},
    {"strict_df17", 1, df17, 0, 6, 1, 2, "*8D4840D6202CC371C32CE0576098;\r\n"},
    {"strict_df11", 1, df11, 0, 6, 1, 2, "*5D4840D6202CC3;\r\n"},
    {"strict_df18", 1, {0x90, 1, 2, 3, 4, 5, 6}, 0, 6, 1, 2, "*90010203040506;\r\n"},
    {"strict_df19", 1, {0x98, 1, 2, 3, 4, 5, 6}, 0, 6, 1, 2, "*98010203040506;\r\n"},
    {"strict_length_0", 1, {}, 0, 6, 1, 2, ""},
    {"strict_df0", 1, {0x00, 1, 2, 3, 4, 5, 6}, 0, 6, 1, 2, ""},
    {"strict_df4", 1, df4, 0, 6, 1, 2, ""},
    {"strict_df5", 1, {0x28, 1, 2, 3, 4, 5, 6}, 0, 6, 1, 2, ""},
    {"strict_df16", 1, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 6, 1, 2, ""},
    {"strict_df20", 1, {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 6, 1, 2, ""},
    {"strict_df21", 1, {0xA8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 6, 1, 2, ""},
    {"strict_df24", 1, {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 6, 1, 2, ""},
    {"tkavr_long", 2, df17, 0x12345678ABull, 10, 0xBEEF, 2,
     "*8D4840D6202CC371C32CE0576098;345678AB;0A;BEEF;\r\n"},
    {"tkavr_short_low32", 2, df11, (1ull << 32) + 1, 12, 7, 2,
     "*5D4840D6202CC3;00000001;0C;0007;\r\n"},
    {"tkavr_length_0", 2, {}, 0xFFFFFFFF, 6, 65535, 2, "*;FFFFFFFF;06;FFFF;\r\n"},
    // Timestamp 0x1A at 12 MSPS: the last timestamp byte is doubled.
    {"beast_long_ts_escape", 3, df17, 0x1A, 6, 1, 2,
     bin_msg(bin({0x1A, '3', 0, 0, 0, 0, 0, 0x1A, 0x1A, 1}), df17)},
    {"beast_short", 3, df11, 0x010203040506ull, 6, 32768, 2,
     bin_msg(bin({0x1A, '2', 1, 2, 3, 4, 5, 6, 203}), df11)},
    // Frame byte 0x1A doubled; 0x1A 0x1A in a row gives four.
    {"beast_msg_escape", 3, {0x20, 0x1A, 0x1A, 0xB8, 0, 1, 2}, 0, 6, 1, 2,
     bin({0x1A, '2', 0, 0, 0, 0, 0, 0, 1, 0x20, 0x1A, 0x1A, 0x1A, 0x1A, 0xB8, 0, 1, 2})},
    // Signal byte 0x1A: snr mode, level 0x1A00.
    {"beast_signal_escape", 3, df11, 0, 6, 0x1A00, 1,
     bin_msg(bin({0x1A, '2', 0, 0, 0, 0, 0, 0, 0x1A, 0x1A}), df11)},
    {"beast_length_0", 3, {}, 0, 6, 1, 2, bin({0x1A, '3', 0, 0, 0, 0, 0, 0, 1})},
    {"beast_length_13_type3", 3, {0x8D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, 6, 1, 2,
     bin_msg(bin({0x1A, '3', 0, 0, 0, 0, 0, 0, 1}), {0x8D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
    // 24 MSPS: T / 2 rounded half up; 20 MSPS: (6T + 5) / 10.
    {"beast_ts_24msps", 3, {}, 3, 12, 1, 2, bin({0x1A, '3', 0, 0, 0, 0, 0, 2, 1})},
    {"beast_ts_20msps_1", 3, {}, 1, 10, 1, 2, bin({0x1A, '3', 0, 0, 0, 0, 0, 1, 1})},
    {"beast_ts_20msps_10", 3, {}, 10, 10, 1, 2, bin({0x1A, '3', 0, 0, 0, 0, 0, 6, 1})},
    {"beast_ts_20msps_3", 3, {}, 3, 10, 1, 2, bin({0x1A, '3', 0, 0, 0, 0, 0, 2, 1})},
    // Bits 52..63 of the sample index are dropped; the result keeps 48 bits.
    {"beast_ts_52_bits", 3, {}, (0xFFFull << 52) | 5, 6, 1, 2,
     bin({0x1A, '3', 0, 0, 0, 0, 0, 5, 1})},
    {"beast_ts_48_bits", 3, {}, (1ull << 48) + 0x0102, 6, 1, 2,
     bin({0x1A, '3', 0, 0, 0, 0, 1, 2, 1})},
    {"beast_ts_12mhz_top", 3, {}, (1ull << 48) - 1, 12, 1, 2,
     bin({0x1A, '3', 0x80, 0, 0, 0, 0, 0, 1})},
};

class WriterCases : public testing::TestWithParam<writer_case> {};

TEST_P(WriterCases, ExactBytes)
{
    const writer_case &c = GetParam();
    settings.rssi_mode = c.rssi_mode;
    char out[64];
    // The fill value shows afterwards whether the byte behind the output was touched.
    memset(out, 0x55, sizeof out);
    // For the rows with an empty message, data() may be null, so a writer must check the length
    // before it reads the first byte.
    char *end = write_frame_format[c.format].write(out, c.msg.data(), (unsigned)c.msg.size(),
                                                   c.timestamp, c.samples_per_chip, c.level);
    EXPECT_EQ(std::string(out, end), c.expected);
    EXPECT_LE(end - out, FRAME_WRITE_MAX);
    // The NUL is not counted in the returned end. A strict writer that skips a frame leaves the
    // buffer untouched, without even a NUL, and Beast output is binary and has none.
    if (c.format != 3 && !c.expected.empty())
        EXPECT_EQ(*end, '\0') << "text writers end with a NUL after the output";
    else
        EXPECT_EQ((uint8_t)*end, 0x55) << "nothing is written past the output";
    if (c.format == 3) {
        // Reading the bytes back checks the framing independently of the table. Rows with 0 or 13
        // message bytes carry type '3', so the parser is still waiting for the rest and only the
        // absence of an error can be checked.
        beast_parser p;
        EXPECT_TRUE(beast_parser_feed(&p, (const uint8_t *)out, (size_t)(end - out))) << p.error;
        if (c.msg.size() == 7 || c.msg.size() == 14) {
            ASSERT_TRUE(beast_parser_complete(&p));
            ASSERT_EQ(p.frames.size(), 1u);
            EXPECT_EQ(p.frames[0].msg, c.msg);
        }
    }
    settings.rssi_mode = 2;
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<writer_case> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so names of new rows must keep to
                             // that.
                             return std::string(info.param.name);
                         });

// With timestamp 0 nothing before the signal byte is doubled, so it is at offset 8, after the
// marker, the type and six timestamp bytes. A signal of 0x1A would be doubled behind that offset
// and still read correctly.
uint8_t beast_signal(unsigned level, int rssi_mode)
{
    settings.rssi_mode = rssi_mode;
    const uint8_t msg[7] = {0x58, 0, 0, 0, 0, 0, 0};
    char out[64];
    write_frame_beast(out, msg, 7, 0, 6, level);
    settings.rssi_mode = 2;
    return (uint8_t)out[8];
}

TEST(BeastSignal, RmsScaleWithFloorAndCeiling)
{
    EXPECT_EQ(beast_signal(1, 2), 1);
    // 161 * 203 = 32683 gives 0 after the shift and is raised to 1; 162 * 203 = 32886 is the first
    // product that reaches 1 by itself.
    EXPECT_EQ(beast_signal(161, 2), 1);
    EXPECT_EQ(beast_signal(162, 2), 1);
    EXPECT_EQ(beast_signal(323, 2), 2);  // 323 * 203 = 65569 >> 15 = 2
    EXPECT_EQ(beast_signal(41322, 2), 255);  // 8388366 >> 15 = 255
    EXPECT_EQ(beast_signal(41323, 2), 255);
    // 41324 * 203 = 8388772 is above 0x7FFFFF. Shifted, it would be 256, which wraps to 0 in a
    // byte, so the ceiling has to apply.
    EXPECT_EQ(beast_signal(41324, 2), 255);
    EXPECT_EQ(beast_signal(65535, 2), 255);
    // Without the cut to 16 bits, this level would hit the ceiling and give 255.
    EXPECT_EQ(beast_signal(0x10000 + 323, 2), 2) << "only the low 16 bits of level count";
    for (unsigned level = 1; level <= 65535; level++) {
        const unsigned v = level * 203;
        unsigned want = v > 0x7FFFFF ? 255 : v >> 15;
        if (want == 0)
            want = 1;
        ASSERT_EQ(beast_signal(level, 2), want) << level;
    }
}

TEST(BeastSignal, SnrScale)
{
    // This mode takes the high byte of the level: 255 >> 8 is 0 and is raised to 1, while 65535 >>
    // 8 is 255, so no ceiling is needed.
    EXPECT_EQ(beast_signal(255, 1), 1);
    EXPECT_EQ(beast_signal(256, 1), 1);
    EXPECT_EQ(beast_signal(512, 1), 2);
    EXPECT_EQ(beast_signal(65535, 1), 255);
}

TEST(Formats, NamesAndLookup)
{
    EXPECT_STREQ(mode_names[0], "avr");
    EXPECT_STREQ(mode_names[1], "avr-strict");
    EXPECT_STREQ(mode_names[2], "tkavr");
    EXPECT_STREQ(mode_names[3], "beast");
    // The names and the writer table are separate arrays joined only by index, so a format added
    // or moved in one must be in the same place in the other.
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++)
        EXPECT_STREQ(write_frame_format[i].name, mode_names[i]);
    EXPECT_EQ(write_frame_format[0].write, write_frame_avr);
    EXPECT_EQ(write_frame_format[1].write, write_frame_avr_strict);
    EXPECT_EQ(write_frame_format[2].write, write_frame_tk_avr);
    EXPECT_EQ(write_frame_format[3].write, write_frame_beast);

    EXPECT_EQ(get_format_from_str("AVR"), 0);
    EXPECT_EQ(get_format_from_str("avr-strict"), 1);
    EXPECT_EQ(get_format_from_str("AVR-Strict"), 1);
    EXPECT_EQ(get_format_from_str("TKAVR"), 2);
    EXPECT_EQ(get_format_from_str("Beast"), 3);
    // Case is ignored, but the whole name must match: a missing hyphen, an extra character or a
    // trailing blank gives -1.
    EXPECT_EQ(get_format_from_str("avrstrict"), -1);
    EXPECT_EQ(get_format_from_str("beast2"), -1);
    EXPECT_EQ(get_format_from_str("avr "), -1);
}

// The largest writes fit the room every caller offers.
TEST(Formats, WorstCaseLengths)
{
    std::vector<uint8_t> all1a(14, 0x1A);
    all1a[0] = 0x8D;  // DF 17 for AVR-strict
    char out[64];
    settings.rssi_mode = 1;
    // Timestamp whose 12 MHz count is 0x1A1A1A1A1A1A, signal 0x1A.
    const uint64_t ts = 0x1A1A1A1A1A1Aull;
    // The first message byte, 0x8D, is sent once and the other 13 twice, which makes 43 bytes; the
    // next call, with 0x1A there too, reaches the full 44.
    char *end = write_frame_beast(out, all1a.data(), 14, ts, 6, 0x1A00);
    settings.rssi_mode = 2;
    EXPECT_EQ(end - out, 2 + 2 * 7 + 1 + 2 * 13);
    all1a[0] = 0x1A;
    settings.rssi_mode = 1;
    end = write_frame_beast(out, all1a.data(), 14, ts, 6, 0x1A00);
    settings.rssi_mode = 2;
    EXPECT_EQ(end - out, 44);
    beast_parser p;
    EXPECT_TRUE(beast_parser_feed(&p, (const uint8_t *)out, (size_t)(end - out))) << p.error;
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].timestamp, ts);
    EXPECT_EQ(p.frames[0].signal, 0x1A);
    // '*', 28 hex digits and ';' make 30, the three fields with their semicolons 9 + 3 + 5, and
    // the line end 2: 49 in all. Plain AVR has no fields and needs 32.
    EXPECT_EQ(write_frame_tk_avr(out, all1a.data(), 14, 0, 6, 1) - out, 49);
    EXPECT_EQ(write_frame_avr(out, all1a.data(), 14, 0, 6, 1) - out, 32);
}

} // namespace
