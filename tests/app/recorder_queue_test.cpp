// The recorder's queue and writer thread in this process: blocks reach the
// file whole and in order, and a duration, a loss or a stop ends the
// recording with its message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "settings.h"

namespace {

std::vector<uint16_t> read_samples(const std::string &path)
{
    std::vector<uint16_t> s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    uint8_t b[2];
    while (fread(b, 1, 2, f) == 2)
        s.push_back((uint16_t)(b[0] | b[1] << 8));
    fclose(f);
    return s;
}

struct queue_case {
    const char *name;
    double seconds;        // -W duration, 0 none
    int lost_at;           // block that reports lost samples, -1 none
    const char *reason;
    uint64_t samples;      // in the file
};

TEST(RecorderQueueThreads, BlocksInOrderUntilTheEnd)
{
    const uint32_t block = 262144;
    const int blocks = 40;
    const queue_case cases[] = {
        {"stop", 0, -1, "stop requested", (uint64_t)blocks * block},
        {"duration", 0.5, -1, "duration reached", 6000000},
        {"loss", 0, 7, "samples were lost", 7ull * block},
    };
    char dir[] = "/tmp/recorder_queueXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/rec.raw";
    for (const queue_case &c : cases) {
        SCOPED_TRACE(c.name);
        settings = adsb_settings_defaults;
        settings.record_file = strdup(path.c_str());
        settings.record_seconds = c.seconds;
        settings.mlat_freq = 12;
        settings.samplerate = 12000000;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(recorder_open());
        // The sample callback's thread: a counting pattern, block after block.
        std::thread callback([&] {
            std::vector<uint16_t> s(block);
            for (int b = 0; b < blocks; b++) {
                for (uint32_t i = 0; i < block; i++)
                    s[i] = (uint16_t)((b * block + i) & 0xFFF);
                recorder_block(s.data(), block, b == c.lost_at ? 1000 : 0);
                // Paced a little, so the writer keeps up on any machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        callback.join();
        recorder_close();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Recording " + path + " ended (" + c.reason + "): " +
                           std::to_string(c.samples) + " samples written; decode it with -F " +
                           path + " -m 12\n");
        const std::vector<uint16_t> got = read_samples(path);
        ASSERT_EQ(got.size(), c.samples);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], (uint16_t)(i & 0xFFF)) << "sample " << i;
        EXPECT_FALSE(recorder_recording());
        free(settings.record_file);
        settings.record_file = nullptr;
    }
    remove(path.c_str());
    rmdir(dir);
}

} // namespace
