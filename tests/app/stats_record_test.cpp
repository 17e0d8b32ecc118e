// Statistics record: message update, reset, period end and pickup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "stats.h"

namespace {

// Checks the life of a statistics record in memory. Messages are counted in stats_active;
// stats_period_end() exchanges it with stats_done and sets stats_now, and stats_pickup() writes
// the finished record, clears it and sets stats_now back to 0. A stats_now other than 0 is thus
// the mark that a record waits, and stats_run_start() has to honour it as well. The period ends
// are counted in samples, at 12 million a second here.
class StatsRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = adsb_settings_defaults;
        settings.samplerate = 12000000;
        stats_active = &stats1;
        stats_done = &stats2;
        stats_now = 0.0;
        stats_file_start();
    }
    // The records are process-wide: leave them as a fresh process has them.
    void TearDown() override
    {
        // Brings the records and their roles back to the start; the next line then undoes the
        // sample rate that SetUp() has just set again.
        SetUp();
        settings = adsb_settings_defaults;
        stats_next = 0;
    }
};

const uint8_t df11[7] = {0x5D, 0x3C, 0x67, 0x56, 0x00, 0x00, 0x00};
const uint8_t df17[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                          0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};

TEST_F(StatsRecord, ResetSetsMinimaTo91AndAllElseZero)
{
    adsb_stats s;
    // A pattern other than zero, so that a field the reset leaves out shows up in the comparison.
    memset(&s, 0xAB, sizeof(s));
    stats_reset(&s);
    EXPECT_EQ(s.rssi_min, 91.0f);
    EXPECT_EQ(s.snr_min, 91.0f);
    EXPECT_EQ(s.noise_min, 91.0f);
    // The three minima were checked above; set to zero, they let one memcmp() cover the whole
    // record, including fields added later.
    s.rssi_min = s.snr_min = s.noise_min = 0.0f;
    adsb_stats zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&s, &zero, sizeof(s)), 0);
    // Field order: the noise extremes are minimum first.
    EXPECT_EQ(offsetof(adsb_stats, noise_min) + 4, offsetof(adsb_stats, noise_max));
    EXPECT_EQ(offsetof(adsb_stats, rssi_max) + 4, offsetof(adsb_stats, rssi_min));
    // The buckets start at byte 1256, so a field inserted before them is noticed.
    EXPECT_EQ(offsetof(adsb_stats, preamble_filter_buckets), 314u * 4);
}

TEST_F(StatsRecord, Df11CountsOnlyItsFormat)
{
    // A level of 1e6 would be 60 dB, so an entry made by mistake in a level histogram or extreme
    // could not hide as zero.
    stats_message_update(df11, 1e6f, 10.0f);
    adsb_stats expect;
    stats_reset(&expect);
    expect.df_counts[11] = 1;
    EXPECT_EQ(memcmp(stats_active, &expect, sizeof(expect)), 0);
}

TEST_F(StatsRecord, Df17LevelZeroGoesToBucketZero)
{
    // Zero has no finite logarithm. The minimum then reads -100 dB, while the histogram takes the
    // level into its lowest bucket; noise 1 is 0 dB.
    stats_message_update(df17, 0.0f, 1.0f);
    const adsb_stats &s = *stats_active;
    EXPECT_EQ(s.df_counts[17], 1);
    EXPECT_EQ(s.rssi_buckets[0], 1u);
    EXPECT_FLOAT_EQ(s.rssi_min, -100.0f);
    EXPECT_FLOAT_EQ(s.snr_min, -100.0f);
    EXPECT_EQ(s.snr_buckets[0], 1u);
    EXPECT_EQ(s.noise_buckets[0], 1u);
    EXPECT_NEAR(s.noise_min, 0.0f, 1e-6);
    EXPECT_NEAR(s.noise_max, 0.0f, 1e-6);
}

TEST_F(StatsRecord, Df17StrongLevelGoesToLastBucket)
{
    // 1e10 is 100 dB, beyond the last bucket: the histogram holds it in bucket 89 while the
    // maximum keeps the true 100.
    stats_message_update(df17, 1e10f, 1.0f);
    stats_message_update(df17, 1e4f, 10.0f); // 40 dB, noise 10 dB, snr 30 dB
    const adsb_stats &s = *stats_active;
    EXPECT_EQ(s.rssi_buckets[89], 1u);
    EXPECT_FLOAT_EQ(s.rssi_max, 100.0f);
    EXPECT_EQ(s.rssi_buckets[40], 1u);
    EXPECT_FLOAT_EQ(s.rssi_min, 40.0f);
    EXPECT_EQ(s.noise_buckets[10], 1u);
    EXPECT_EQ(s.snr_buckets[29] + s.snr_buckets[30], 1u); // 30 dB within rounding
    EXPECT_EQ(s.df_counts[17], 2);
}

TEST_F(StatsRecord, ZeroNoiseDoesNotBreakTheHistogram)
{
    // level / 0 is infinite; it must land in the last bucket, not in an
    // undefined one.
    stats_message_update(df17, 100.0f, 0.0f);
    // 0 / 0 is not a number, and converting that or infinity to an integer is undefined. The
    // message must still be counted in some bucket, hence the sum of 2 below.
    stats_message_update(df17, 0.0f, 0.0f);
    uint32_t n = 0;
    for (uint32_t b : stats_active->snr_buckets)
        n += b;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(stats_active->snr_buckets[89], 1u);
}

TEST_F(StatsRecord, PeriodsFollowWithoutDrift)
{
    stats_run_start();
    // The first period is short: 15 s x 12000000 = 180000000 samples. Later ones last 60 s, each
    // counted from the previous end: 900000000, then 1620000000.
    EXPECT_EQ(stats_next, 180000000);
    adsb_stats *filled = stats_active;
    stats_message_update(df11, 1.0f, 1.0f);
    timespec t0, t1;
    clock_gettime(CLOCK_REALTIME, &t0);
    stats_period_end();
    clock_gettime(CLOCK_REALTIME, &t1);
    EXPECT_EQ(stats_done, filled);
    EXPECT_NE(stats_active, filled);
    EXPECT_EQ(stats_done->df_counts[11], 1);
    EXPECT_GE(stats_now, (double)t0.tv_sec);
    // tv_sec lacks the fraction of the second, so the upper bound gets one second more.
    EXPECT_LE(stats_now, (double)t1.tv_sec + 1.0);
    EXPECT_EQ(stats_next, 900000000);
    EXPECT_EQ(stats_done_seconds, 15.0);
    stats_period_end();
    EXPECT_EQ(stats_next, 1620000000);
    EXPECT_EQ(stats_done_seconds, 60.0);
}

TEST_F(StatsRecord, PickupWritesOnlyAfterAPeriodEnd)
{
    char dir[] = "/tmp/stats_pickupXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s.json";
    settings.stats_json = path.data();

    stats_pickup(); // nothing waits
    EXPECT_EQ(fopen(path.c_str(), "r"), nullptr);

    stats_message_update(df11, 1.0f, 1.0f);
    stats_period_end();
    stats_pickup();
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Back to 0, so a second pickup would not write the emptied record over the file.
    EXPECT_EQ(stats_now, 0.0);
    EXPECT_EQ(stats_done->df_counts[11], 0); // reset after writing
    EXPECT_EQ(stats_done->rssi_min, 91.0f);
    remove(path.c_str());
    rmdir(dir);
    settings.stats_json = nullptr;
}

// The run ends (a stall, an unplug) after a period end but before the main
// thread picked it up: the next run's start writes it, not a cleared record.
TEST_F(StatsRecord, PeriodEndedJustBeforeARestartIsWrittenWithItsCounts)
{
    char dir[] = "/tmp/stats_restartXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s.json";
    settings.stats_json = path.data();

    stats_run_start();
    stats_message_update(df11, 1.0f, 1.0f);
    stats_period_end();
    // Kept here because the restart sets stats_now to 0, and the file must carry the time the
    // period ended, not that of the restart.
    const double ended = stats_now;
    stats_run_start();
    EXPECT_EQ(stats_now, 0.0);
    // Were the record still marked as waiting, this call would overwrite the file with empty
    // counts.
    stats_pickup(); // nothing waits any more

    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["df_counts"][11].get<int>(), 1) << text;
    // The margin leaves room for a time printed with one decimal, which can be off by 0.05.
    EXPECT_NEAR(j["now"].get<double>(), ended, 0.06);
    // The new run begins with an empty record; the old message belongs to the file alone.
    EXPECT_EQ(stats_active->df_counts[11], 0);
    remove(path.c_str());
    rmdir(dir);
    settings.stats_json = nullptr;
}

} // namespace
