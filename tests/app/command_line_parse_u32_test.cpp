// parse_u32 and parse_u64: prefixes, left-over text, 32-bit results.
#include <gtest/gtest.h>

#include "parse_u32.h"

namespace {

// One input with its expected return code; value counts only when result is 0.
struct u32_case {
    const char *text;
    int result;
    uint32_t value;
};

TEST(ParseU32, Table)
{
    // Negative text wraps modulo 2^32, so "-2" gives 0xFFFFFFFE, while a number that is too large
    // stops at the maximum. A leading blank is accepted, a trailing one is left-over text and
    // fails.
    const u32_case cases[] = {
        {"0", 0, 0},
        {"21", 0, 21},
        {"010", 0, 10},          // no octal
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"0b101", 0, 5},
        {"0B11", 0, 3},
        {"0x", -2, 0},           // too short for a prefix: base 10, "x" left over
        {"0b", -2, 0},
        {"0b2", -2, 0},
        {"0xG", -2, 0},
        {"", -2, 0},
        {"12z", -2, 0},
        {"7 ", -2, 0},
        {" 7", 0, 7},
        {"+3", 0, 3},
        {"-1", 0, 0xFFFFFFFFu},
        {"-2", 0, 0xFFFFFFFEu},
        {"4294967295", 0, 0xFFFFFFFFu},
        {"4294967296", 0, 0xFFFFFFFFu},  // saturates as a 32-bit conversion does
        {"99999999999999999999999", 0, 0xFFFFFFFFu},
        {"0xFFFFFFFF", 0, 0xFFFFFFFFu},
        {"0x100000000", 0, 0xFFFFFFFFu},
    };
    for (const u32_case &c : cases) {
        // A marker no row expects as its value: finding it again after a failure shows that the
        // output was left untouched.
        uint32_t v = 12345;
        EXPECT_EQ(parse_u32(c.text, &v), c.result) << '"' << c.text << '"';
        EXPECT_EQ(v, c.result == 0 ? c.value : 12345u) << '"' << c.text << '"';
    }
}

TEST(ParseU64, SerialNumbers)
{
    uint64_t v = 7;
    // Needs more than 32 bits, so a result cut to uint32_t would not match.
    EXPECT_EQ(parse_u64("0x0123456789ABCDEF", &v), 0);
    EXPECT_EQ(v, 0x0123456789ABCDEFull);
    EXPECT_EQ(parse_u64("18446744073709551615", &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(parse_u64("0b1111", &v), 0);
    EXPECT_EQ(v, 15u);
    // Set again so that the last check covers both failing calls.
    v = 7;
    EXPECT_EQ(parse_u64("12z", &v), -2);
    EXPECT_EQ(parse_u64("", &v), -2);
    EXPECT_EQ(v, 7u);
}

} // namespace
