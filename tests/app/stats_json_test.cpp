// Statistics file: percentile summaries, the document byte for byte, and the
// temporary file with its failure handling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"
#include "settings.h"
#include "stats.h"
#include "stats_json.h"

namespace {

// Checks how a completed statistics record becomes a JSON file. The first tests give histograms to
// get_quartiles() and sprintf_quartiles() and compare the interpolated percentiles; the StatsFile
// fixture then fills stats_done, calls stats_write_json() and reads the result back from a
// directory of its own. The writer goes through a ".tmp" file beside the target and renames it, so
// the failure tests block one step at a time: opening, writing, renaming. What they look at
// afterwards is the message on standard error and which of the two files is left.
TEST(Quartiles, TenMessagesInBucket42)
{
    uint32_t h[90] = {};
    h[42] = 10;
    // A percentile is placed inside its bucket by the share of entries it needs: 5 % of 10 is 0.5
    // entries, 0.5 / 10 of the way through bucket 42, so 42.05. The minimum is the lower edge of
    // the first filled bucket, the maximum the last filled one plus 0.99.
    const quartiles q = get_quartiles(h, 90);
    EXPECT_NEAR(q.p5, 42.05, 1e-5);
    EXPECT_NEAR(q.q1, 42.25, 1e-5);
    EXPECT_NEAR(q.median, 42.5, 1e-5);
    EXPECT_NEAR(q.q3, 42.75, 1e-5);
    EXPECT_NEAR(q.p95, 42.95, 1e-5);
    EXPECT_EQ(q.min, 42.0f);
    EXPECT_NEAR(q.max, 42.99, 1e-5);
    EXPECT_EQ(q.total, 10);
}

TEST(Quartiles, PreambleFilterAtTheBucketBoundary)
{
    uint32_t h[61] = {};
    h[4] = 100;
    h[5] = 100;
    // With 200 entries, 5 % is 10, a tenth of bucket 4, so 4.1. The median needs 100, which uses
    // up bucket 4 and gives 5.0; 95 % needs 190, 90 of them from bucket 5, so 5.9.
    const quartiles q = get_quartiles(h, 61);
    EXPECT_EQ(q.min, 4.0f);
    EXPECT_NEAR(q.p5, 4.1, 1e-5);
    EXPECT_NEAR(q.q1, 4.5, 1e-5);
    EXPECT_EQ(q.median, 5.0f); // exactly at the boundary
    EXPECT_NEAR(q.q3, 5.5, 1e-5);
    EXPECT_NEAR(q.p95, 5.9, 1e-5);
    EXPECT_NEAR(q.max, 5.99, 1e-5);
    EXPECT_EQ(q.total, 200);
}

// A day-long recording in file input is one period: 100 x the counts no
// longer fits in 32 bits above 42 949 672 entries.
TEST(Quartiles, HistogramsAboveTheRangeOf32BitPercentSums)
{
    uint32_t one[90] = {};
    // 100 x 50000000 is 5000000000, past the 4294967295 that 32 bits can hold. The expected values
    // equal those of the ten-message test, since only the shares count.
    one[42] = 50000000;
    const quartiles a = get_quartiles(one, 90);
    EXPECT_NEAR(a.p5, 42.05, 1e-5);
    EXPECT_NEAR(a.q1, 42.25, 1e-5);
    EXPECT_NEAR(a.median, 42.5, 1e-5);
    EXPECT_NEAR(a.q3, 42.75, 1e-5);
    EXPECT_NEAR(a.p95, 42.95, 1e-5);
    EXPECT_NEAR(a.max, 42.99, 1e-5);

    uint32_t two[90] = {};
    two[10] = 30000000;
    two[89] = 30000000;
    const quartiles b = get_quartiles(two, 90);
    EXPECT_NEAR(b.p5, 10.1, 1e-5);
    EXPECT_NEAR(b.q1, 10.5, 1e-5);
    // Half of 60000000 is exactly the content of bucket 10, so the median is that bucket's upper
    // edge and does not jump over the empty buckets to 89.
    EXPECT_EQ(b.median, 11.0f);
    EXPECT_NEAR(b.q3, 89.5, 1e-5);
    EXPECT_NEAR(b.p95, 89.9, 1e-5);
    EXPECT_EQ(b.min, 10.0f);
    EXPECT_NEAR(b.max, 89.99, 1e-5);
}

TEST(Quartiles, EmptyHistogramIsAllZero)
{
    uint32_t h[90] = {};
    // With a total of 0 there is nothing to divide by, so every summary value has to come out as
    // 0.
    const quartiles q = get_quartiles(h, 90);
    EXPECT_EQ(q.min, 0.0f);
    EXPECT_EQ(q.p5, 0.0f);
    EXPECT_EQ(q.median, 0.0f);
    EXPECT_EQ(q.p95, 0.0f);
    EXPECT_EQ(q.max, 0.0f);
    EXPECT_EQ(q.total, 0);
}

TEST(Quartiles, LevelObjectShowsZeroForTheStartMinimum)
{
    uint32_t h[90] = {};
    char out[256];
    // 91 is the minimum of a record that has seen no message. It lies above the real range and
    // must be shown as 0.0, not as a level.
    int n = sprintf_quartiles(out, h, 91.0f, 0.0f);
    EXPECT_STREQ(out, "{ \"min\":  0.0, \"p5\":  0.0, \"q1\":  0.0, \"median\":  0.0, \"q3\":  "
                      "0.0, \"p95\":  0.0, \"max\":  0.0 }");
    EXPECT_EQ(n, (int)strlen(out));
    h[42] = 10;
    sprintf_quartiles(out, h, 42.3f, 42.8f);
    // One decimal is printed: 42.25 and 42.75 are exact ties and go to the even digit, 42.2 and
    // 42.8, while 42.95 becomes 43.0. Minimum and maximum come from the arguments, not from the
    // histogram.
    EXPECT_STREQ(out, "{ \"min\": 42.3, \"p5\": 42.0, \"q1\": 42.2, \"median\": 42.5, \"q3\": "
                      "42.8, \"p95\": 43.0, \"max\": 42.8 }");
    // 90.0 is still printed as it is, so the replacement by zero must not start at 90. The 14
    // characters compared reach up to the comma after the minimum.
    sprintf_quartiles(out, h, 90.0f, 42.8f);
    EXPECT_EQ(strncmp(out, "{ \"min\": 90.0,", 14), 0);
}

class StatsFile : public ::testing::Test {
protected:
    // mkdtemp() replaces the six X in place, so this has to be a writable array.
    char dir[32] = "/tmp/stats_jsonXXXXXX";
    std::string path;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/stats.json";
        settings = adsb_settings_defaults;
        settings.samplerate = 12000000;
        // The setting points into path, which must therefore not be reassigned while a test runs.
        settings.stats_json = path.data();
        // Which record is active changes when a period ends, so the roles are set anew here and do
        // not depend on earlier tests.
        stats_active = &stats1;
        stats_done = &stats2;
        stats_file_start();
        stats_now = 0.0;
    }
    void TearDown() override
    {
        // Takes the pointer into path out of the settings before the fixture's string is
        // destroyed.
        settings = adsb_settings_defaults;
        stats_file_start();
        stats_now = 0.0;
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A record with something in every part of the document.
    static void fill_known(adsb_stats *s)
    {
        s->rssi_buckets[42] = 10;
        s->rssi_min = 42.1f;
        s->rssi_max = 42.9f;
        s->snr_buckets[10] = 5;
        s->snr_buckets[20] = 5;
        s->snr_min = 10.5f;
        s->snr_max = 20.25f;
        s->noise_buckets[3] = 20;
        s->noise_min = 3.2f;
        s->noise_max = 3.9f;
        s->df_counts[0] = 3;
        s->df_counts[4] = 12;
        s->df_counts[11] = 40;
        s->df_counts[17] = 20;
        s->df_counts[31] = 1;
        s->max_aircraft_count = 7;
        // The averages shown in the document follow from sum and count: 41 / 2 = 20.5 for the
        // gain, and below 900 / 200 = 4.5 for the filter, where 900 is 100 x 4 + 100 x 5.
        s->gain_sum = 41;
        s->gain_count = 2;
        s->lost_buffers = 2;
        s->preamble_filter_buckets[4] = 100;
        s->preamble_filter_buckets[5] = 100;
        s->preamble_filter_sum = 900;
        s->preamble_filter_count = 200;
    }
};

TEST_F(StatsFile, KnownRecordByteForByte)
{
    fill_known(stats_done);
    stats_now = 1797512345.4;
    stats_write_json();
    const std::string got = read_file(path);
    const std::string want = read_file(TARVIK_TEST_DATA_DIR "/stats_known.json");
    // Without this check an unreadable reference and an empty result could pass as equal.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(exists(path + ".tmp"));

    // Valid JSON, with the keys in the documented order.
    auto doc = nlohmann::ordered_json::parse(got, nullptr, false);
    // Parsing runs with exceptions off, so bad text gives a discarded value that has to be ruled
    // out before any access.
    ASSERT_FALSE(doc.is_discarded());
    const char *keys[] = {"now", "gain", "preamble_filter", "samplerate", "rssi", "snr",
                          "noise", "df_counts", "max_aircraft_count", "lost_buffers",
                          "documentation", "rssi_buckets", "snr_buckets", "noise_buckets",
                          "preamble_filter_stats", "preamble_filter_buckets"};
    size_t i = 0;
    // ordered_json keeps the keys as they stand in the file, where plain json would sort them. The
    // check inside the loop stops at a surplus key before keys is overrun; the one after it finds
    // a missing key.
    for (auto it = doc.begin(); it != doc.end(); ++it, ++i) {
        ASSERT_LT(i, std::size(keys));
        EXPECT_EQ(it.key(), keys[i]);
    }
    EXPECT_EQ(i, std::size(keys));
    EXPECT_DOUBLE_EQ(doc["gain"].get<double>(), 20.5);
    EXPECT_DOUBLE_EQ(doc["preamble_filter"].get<double>(), 4.5);
    EXPECT_EQ(doc["samplerate"].get<int>(), 12);
    EXPECT_EQ(doc["df_counts"].size(), 32u);
    EXPECT_EQ(doc["df_counts"][31].get<int>(), 1);
    EXPECT_EQ(doc["rssi_buckets"].size(), 90u);
    EXPECT_EQ(doc["rssi_buckets"][42].get<int>(), 10);
    EXPECT_EQ(doc["preamble_filter_buckets"].size(), 61u);
    const auto &pf = doc["preamble_filter_stats"];
    // Read as whole numbers, so fractions are dropped: 4.5 gives 4 and 5.99 gives 5.
    EXPECT_EQ(pf["min"].get<int>(), 4);
    EXPECT_EQ(pf["p5"].get<int>(), 4);
    EXPECT_EQ(pf["q1"].get<int>(), 4);
    EXPECT_EQ(pf["median"].get<int>(), 5);
    EXPECT_EQ(pf["q3"].get<int>(), 5);
    EXPECT_EQ(pf["p95"].get<int>(), 5);
    EXPECT_EQ(pf["max"].get<int>(), 5);
}

TEST_F(StatsFile, PeriodWithoutMessages)
{
    stats_now = 1797512400.0;
    // The record holds no gain or filter samples, so there is no average to show and these two
    // settings must appear instead.
    settings.gain = 17;
    settings.preamble_filter = 6.5f;
    stats_write_json();
    auto doc = nlohmann::json::parse(read_file(path), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_DOUBLE_EQ(doc["now"].get<double>(), 1797512400.0);
    EXPECT_DOUBLE_EQ(doc["gain"].get<double>(), 17.0); // no check: the current gain
    EXPECT_DOUBLE_EQ(doc["preamble_filter"].get<double>(), 6.5);
    for (const char *k : {"rssi", "snr", "noise"})
        for (auto &v : doc[k])
            EXPECT_EQ(v.get<double>(), 0.0) << k;
    for (const char *k : {"rssi_buckets", "snr_buckets", "noise_buckets", "df_counts",
                          "preamble_filter_buckets"})
        for (auto &v : doc[k])
            EXPECT_EQ(v.get<int>(), 0) << k;
    for (auto &v : doc["preamble_filter_stats"])
        EXPECT_EQ(v.get<int>(), 0);
}

TEST_F(StatsFile, NothingWithoutAPath)
{
    settings.stats_json = nullptr;
    stats_write_json();
    // The command exits with 0 only if ls -A prints nothing, so hidden files would be noticed too.
    std::string cmd = std::string("test -z \"$(ls -A ") + dir + ")\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(StatsFile, TemporaryFileThatCannotBeCreatedLeavesTheOldFile)
{
    {
        std::ofstream old(path);
        old << "old";
    }
    // A directory in the way of the temporary file: fails even for root.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    stats_write_json();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind() from position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(err.rfind("Error opening " + path + ".tmp due to ", 0), 0u) << err;
    EXPECT_EQ(read_file(path), "old");
}

TEST_F(StatsFile, UnwritableDirectoryLeavesTheOldFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    {
        std::ofstream old(path);
        old << "old";
    }
    ASSERT_EQ(chmod(dir, 0555), 0);
    testing::internal::CaptureStderr();
    stats_write_json();
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because TearDown() could not delete the files in a directory
    // without write permission.
    chmod(dir, 0755);
    EXPECT_NE(err.find("Error opening"), std::string::npos);
    EXPECT_EQ(read_file(path), "old");
}

TEST_F(StatsFile, ShortWriteRemovesBothFiles)
{
    {
        std::ofstream old(path);
        old << "old";
    }
    // Files of this process may not grow past 1000 bytes.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards without
    // privileges.
    small.rlim_cur = 1000;
    // By default this signal ends the process; ignored, it lets the write fail with an error the
    // writer can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    stats_write_json();
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(err.rfind("Error writing " + path + ".tmp due to ", 0), 0u) << err;
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_FALSE(exists(path)); // no stale statistics left behind
}

TEST_F(StatsFile, FailedRenameIsReported)
{
    // A non-empty directory at the target cannot be replaced by a file.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((path + "/x").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    stats_write_json();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error renaming " + path + ".tmp to " + path + " due to ", 0), 0u)
        << err;
}

TEST_F(StatsFile, LongPathKeepsItsFullTemporaryName)
{
    // 300 characters: a temporary name cut at 259 would name another file.
    std::string sub = std::string(dir) + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string longpath = sub + "/" + std::string(300 - sub.size() - 1, 'f');
    ASSERT_EQ(longpath.size(), 300u);
    settings.stats_json = longpath.data();
    stats_write_json();
    EXPECT_TRUE(exists(longpath));
    EXPECT_FALSE(exists(longpath + ".tmp"));
    // The cut name would end after 36 of the 77 letters, in the same directory, so a truncated
    // temporary file would show up here.
    EXPECT_FALSE(exists((longpath + ".tmp").substr(0, 259)));
    auto doc = nlohmann::json::parse(read_file(longpath), nullptr, false);
    EXPECT_FALSE(doc.is_discarded());
}

} // namespace
