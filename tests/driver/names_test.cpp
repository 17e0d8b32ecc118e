// Result-code and board names, the version record and the gain tables.
#include <gtest/gtest.h>

#include <cstring>

#include "tarvik.h"

// Checks that need no receiver: the expected names, version and gains are written out a second
// time here and compared with what the library returns or holds. Names are compared by their
// characters, not by pointer. A change to one of them has to be made in both places.
TEST(Names, ErrorNames)
{
    // Besides the named codes, the table holds neighbours that must get the default text: -3
    // beside -2, 2 just above 1, and -1004 just past -1003.
    const struct {
        int code;
        const char *name;
    } cases[] = {
        {0, "TARVIK_SUCCESS"},
        {1, "TARVIK_TRUE"},
        {-2, "TARVIK_ERROR_INVALID_PARAM"},
        {-5, "TARVIK_ERROR_NOT_FOUND"},
        {-6, "TARVIK_ERROR_BUSY"},
        {-11, "TARVIK_ERROR_NO_MEM"},
        {-1000, "TARVIK_ERROR_LIBUSB"},
        {-1001, "TARVIK_ERROR_THREAD"},
        {-1002, "TARVIK_ERROR_STREAMING_THREAD_ERR"},
        {-1003, "TARVIK_ERROR_STREAMING_STOPPED"},
        {-9999, "TARVIK_ERROR_OTHER"},
        {-3, "tarvik unknown error"},
        {2, "tarvik unknown error"},
        {-1004, "tarvik unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(tarvik_error_name(c.code), c.name) << c.code;
}

TEST(Names, BoardIdNames)
{
    EXPECT_STREQ(tarvik_board_id_name(0), "TARVIK");
    EXPECT_STREQ(tarvik_board_id_name(1), "Unknown Board ID");
    // 254 and 255 lie on either side of the step from the unknown to the invalid text.
    EXPECT_STREQ(tarvik_board_id_name(254), "Unknown Board ID");
    EXPECT_STREQ(tarvik_board_id_name(255), "Invalid Board ID");
}

TEST(Names, VersionAndInitExit)
{
    // Starting from 9.9.9 makes a field the call leaves unwritten differ from the expected 1.0.11.
    tarvik_lib_version_t v = {9, 9, 9};
    tarvik_lib_version(&v);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.revision, 11u);
    EXPECT_EQ(tarvik_init(), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_exit(), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_close(nullptr), TARVIK_SUCCESS);
}

// Rows of the gain tables by gain value: lin LNA, mixer, VGA, sens LNA, mixer, VGA.
TEST(Names, GainTables)
{
    const uint8_t rows[22][6] = {
        {0, 0, 4, 0, 0, 4},     {0, 0, 5, 1, 0, 4},     {0, 1, 6, 2, 0, 4},
        {0, 1, 7, 3, 0, 4},     {0, 1, 8, 5, 1, 4},     {0, 1, 9, 6, 2, 4},
        {0, 2, 10, 7, 2, 4},    {1, 2, 10, 8, 3, 4},    {3, 0, 10, 9, 4, 4},
        {5, 0, 10, 9, 4, 5},    {6, 1, 10, 12, 4, 5},   {8, 0, 10, 12, 7, 5},
        {9, 0, 10, 13, 8, 5},   {8, 5, 10, 14, 9, 5},   {9, 6, 10, 14, 9, 6},
        {9, 6, 11, 14, 10, 7},  {10, 7, 11, 14, 10, 8}, {12, 8, 11, 14, 11, 9},
        {13, 9, 11, 14, 12, 10}, {14, 11, 11, 14, 12, 11}, {14, 12, 12, 14, 12, 12},
        {14, 12, 13, 14, 12, 13},
    };
    for (int g = 0; g <= 21; g++) {
        // The tables run from the highest gain down: g = 21 reads entry 0 and g = 0 reads entry
        // 21, so the linearity LNA table starts with 14 and ends with 0.
        const int e = 21 - g;
        EXPECT_EQ(tarvik_linearity_lna_gains[e], rows[g][0]) << g;
        EXPECT_EQ(tarvik_linearity_mixer_gains[e], rows[g][1]) << g;
        EXPECT_EQ(tarvik_linearity_vga_gains[e], rows[g][2]) << g;
        EXPECT_EQ(tarvik_sensitivity_lna_gains[e], rows[g][3]) << g;
        EXPECT_EQ(tarvik_sensitivity_mixer_gains[e], rows[g][4]) << g;
        EXPECT_EQ(tarvik_sensitivity_vga_gains[e], rows[g][5]) << g;
    }
}
