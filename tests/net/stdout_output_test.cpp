// The standard output writer: a producer that never waits, whole frames in
// order, and every dropped frame counted (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "settings.h"
#include "stdout_output.h"

namespace {

TEST(StdoutOutputThreads, FramesArriveWholeInOrderAndDropsAreCounted)
{
    settings = adsb_settings_defaults;
    settings.verbose = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(stdout_output_start());
    // Faster than a file takes them on a busy machine, perhaps: whatever is
    // dropped must be whole buffers, and counted.
    const int buffers = 4000;
    std::thread producer([] {
        char line[64];
        for (int i = 0; i < buffers; i++) {
            std::string buffer;
            for (int j = 0; j < 20; j++) {
                snprintf(line, sizeof line, "*8D%06X%016X;%08X;06;0400;\r\n", (unsigned)i,
                         (unsigned)j, (unsigned)(i * 20 + j));
                buffer += line;
            }
            stdout_output_put(buffer.data(), (uint32_t)buffer.size());
        }
    });
    producer.join();
    stdout_output_stop();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    stdout_output_report();
    const std::string report = testing::internal::GetCapturedStderr();
    settings = adsb_settings_defaults;

    unsigned long long dropped = 0;
    if (!report.empty()) {
        ASSERT_EQ(sscanf(report.c_str(),
                         "Standard output is not read fast enough: %llu frames dropped\n", &dropped),
                  1)
            << report;
    }
    // Lines in order, each buffer whole or missing whole.
    size_t pos = 0;
    int frames = 0, last = -1;
    while (pos < out.size()) {
        const size_t end = out.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "a torn line at " << pos;
        unsigned i, j, n;
        const std::string line = out.substr(pos, end - pos);
        ASSERT_EQ(sscanf(line.c_str(), "*8D%06X%016X;%08X;", &i, &j, &n), 3) << line;
        ASSERT_EQ(n, i * 20 + j);
        ASSERT_GT((int)n, last);
        if (j == 0) {
            ASSERT_EQ(n % 20, 0u);
        } else {
            ASSERT_EQ((int)n, last + 1) << "a buffer was cut";
        }
        last = (int)n;
        frames++;
        pos = end + 2;
    }
    EXPECT_EQ(last % 20, 19);
    EXPECT_EQ((unsigned long long)frames + dropped, (unsigned long long)buffers * 20);
}

} // namespace
