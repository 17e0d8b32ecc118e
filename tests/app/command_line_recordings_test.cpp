// The options of recordings: -O and -T (file input only) and -W (receiver
// mode only), parsed in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_line_fixture.h"
#include "net.h"
#include "settings.h"
#include "write_frame.h"

namespace {

class RecordingOptions : public CommandLineFixture {
protected:
    // The result, and the first line written to standard error.
    static command_line_result parse(std::vector<std::string> store, std::string *first_line)
    {
        store.insert(store.begin(), "tarvik_adsb");
        std::vector<char *> argv;
        for (std::string &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        const command_line_result r = parse_command_line((int)store.size(), argv.data());
        const std::string err = testing::internal::GetCapturedStderr();
        *first_line = err.substr(0, err.find('\n') + 1);
        return r;
    }
};

TEST_F(RecordingOptions, WrongModeAndBadValuesAreArgumentErrors)
{
    const struct {
        std::vector<std::string> args;
        const char *bad; // option and argument in the message
    } cases[] = {
        {{"-O", "avr"}, "-O avr"},
        {{"-T", "2"}, "-T 2"},
        {{"-W", "rec.raw", "-F", "x.raw"}, "-W rec.raw"},
        {{"-F", "x.raw", "-O", "json"}, "-O json"},
        {{"-F", "x.raw", "-T", "0"}, "-T 0"},
        {{"-F", "x.raw", "-T", "nan"}, "-T nan"},
        {{"-F", "x.raw", "-T", "1001"}, "-T 1001"},
        {{"-W", ":30"}, "-W :30"},
        {{"-W", "rec.raw:0"}, "-W rec.raw:0"},
        {{"-W", "rec.raw:-2"}, "-W rec.raw:-2"},
    };
    for (const auto &c : cases) {
        reset();
        std::string line;
        EXPECT_EQ(parse(c.args, &line), COMMAND_LINE_ERROR) << c.bad;
        EXPECT_EQ(line, "argument error: '" + std::string(c.bad) +
                            "' TARVIK_ERROR_INVALID_PARAM (-2)\n");
    }
}

TEST_F(RecordingOptions, StoredValues)
{
    std::string line;
    ASSERT_EQ(parse({"-W", "rec.raw:2.5"}, &line), COMMAND_LINE_RUN) << line;
    EXPECT_STREQ(settings.record_file, "rec.raw");
    EXPECT_EQ(settings.record_seconds, 2.5);
    // A last part that is not a number belongs to the name.
    reset();
    ASSERT_EQ(parse({"-W", "/tmp/a:b.raw"}, &line), COMMAND_LINE_RUN) << line;
    EXPECT_STREQ(settings.record_file, "/tmp/a:b.raw");
    EXPECT_EQ(settings.record_seconds, 0.0);

    // Frames of a file on standard output in the -O format only.
    reset();
    ASSERT_EQ(parse({"-O", "Beast", "-T", "8", "-F", "x.raw"}, &line), COMMAND_LINE_RUN) << line;
    EXPECT_EQ(settings.file_output, 3);
    EXPECT_EQ(settings.stdout_format, 3);
    EXPECT_EQ(settings.file_pace, 8.0);
    EXPECT_EQ(format_active[3], 1);
    EXPECT_EQ(format_active[0] + format_active[1] + format_active[2], 0);

    // With a push client, its format and nothing on standard output.
    reset();
    ASSERT_EQ(parse({"-O", "avr", "-c", "127.0.0.1:1", "-F", "x.raw"}, &line), COMMAND_LINE_RUN)
        << line;
    EXPECT_EQ(settings.write_stdout, 0);
    EXPECT_EQ(format_active[2], 1);
    EXPECT_EQ(format_active[0] + format_active[1] + format_active[3], 0);
}

} // namespace
