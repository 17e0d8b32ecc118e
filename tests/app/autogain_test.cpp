// Automatic gain control: histogram, percentiles, decisions and schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "autogain.h"
#include "settings.h"
#include "stats.h"

namespace {

class Autogain : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = adsb_settings_defaults;
        settings.samplerate = 12000000;
        memset(autogain_buckets, 0, sizeof(autogain_buckets));
        next_autogain = 0;
        device_in_use = nullptr;
        autogain_send_gain = nullptr;
        autogain_result_name = nullptr;
        stats_active = &stats1;
        stats_done = &stats2;
        stats_file_start();
    }
    // The gain state is process-wide: leave it as a fresh process has it.
    void TearDown() override
    {
        SetUp();
        settings = adsb_settings_defaults;
    }

    // count messages whose level falls in the middle of bucket i.
    static void add(int bucket, int count)
    {
        const float level = (float)pow(10.0, (bucket + 0.5) / 20.0);
        for (int k = 0; k < count; k++)
            autogain_histogram_update(level);
    }

    // The gain after one check at T (past the first 8 seconds).
    static uint32_t decide(uint32_t gain)
    {
        settings.gain = gain;
        return autogain_check(20 * 12000000LL);
    }
};

TEST_F(Autogain, HistogramBuckets)
{
    autogain_histogram_update(0.0f);     // -100 dB
    autogain_histogram_update(1e8f);     // 80 dB
    autogain_histogram_update(1e9f);
    autogain_histogram_update(1000.0f);  // 30 dB: 60 half-dB units
    autogain_histogram_update(1500.0f);  // 31.76 dB
    EXPECT_EQ(autogain_buckets[0], 1u);
    EXPECT_EQ(autogain_buckets[159], 2u);
    EXPECT_EQ(autogain_buckets[59] + autogain_buckets[60], 1u);
    EXPECT_EQ(autogain_buckets[63], 1u);
}

TEST_F(Autogain, Percentiles)
{
    EXPECT_EQ(get_percentile(5), -1.0f);
    add(62, 5);
    add(100, 95);
    EXPECT_FLOAT_EQ(get_percentile(5), 31.0f);
    // 5 of 100 reach bucket 62 exactly at its cumulative count; inside
    // bucket 100 the value interpolates below the bucket's index.
    EXPECT_FLOAT_EQ(get_percentile(95), (100 + (95.0f - 100) / 95) * 0.5f);
    EXPECT_FLOAT_EQ(get_percentile(50), (100 + (50.0f - 100) / 95) * 0.5f);
    EXPECT_EQ(autogain_partial_sums[159], 100u);
}

TEST_F(Autogain, FewMessagesReadZeroAtTheLowEnd)
{
    add(80, 19); // 5 % of 19 is below one message
    EXPECT_FLOAT_EQ(get_percentile(5), 0.0f);
    EXPECT_EQ(decide(10), 11u);
}

TEST_F(Autogain, Decisions)
{
    struct Case {
        const char *name;
        int b1, n1, b2, n2, b3, n3;
        uint32_t gain, want;
    } cases[] = {
        {"weak end at 31 dB raises", 62, 5, 100, 95, 0, 0, 10, 11},
        {"weak end at 32 dB holds", 64, 5, 100, 95, 0, 0, 10, 10},
        {"66 / 37 dB lowers", 74, 5, 132, 90, 150, 5, 10, 9},
        {"66 / 36 dB holds", 72, 5, 132, 90, 150, 5, 10, 10},
        {"no raise above 21", 62, 5, 100, 95, 0, 0, 21, 21},
        {"no cut below 0", 74, 5, 132, 90, 150, 5, 0, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        add(c.b1, c.n1);
        add(c.b2, c.n2);
        if (c.n3)
            add(c.b3, c.n3);
        EXPECT_EQ(decide(c.gain), c.want) << c.name;
        EXPECT_EQ(settings.gain, c.want) << c.name;
        EXPECT_EQ(settings.autogain_low_threshold, 33.0f);
        EXPECT_EQ(settings.autogain_high_threshold, 64.0f);
        EXPECT_EQ(settings.autogain_percent, 5.0f);
    }
}

TEST_F(Autogain, EmptyHistogramRaisesExceptAtTheTop)
{
    settings.gain = 21;
    EXPECT_EQ(autogain_check(0), 21u); // first check of a run
    EXPECT_EQ(decide(15), 16u);
}

TEST_F(Autogain, CustomPercentileAndThresholds)
{
    // 10th percentile 35 dB, 90th 62 dB; the 5th would be 20 dB.
    auto fill = [] {
        add(40, 5);
        add(70, 5);
        add(124, 80);
        add(150, 10);
    };
    fill();
    EXPECT_EQ(decide(10), 11u); // defaults: 20 dB is below 31.5
    fill();
    settings.autogain_low_threshold = 30;
    settings.autogain_high_threshold = 60;
    settings.autogain_percent = 10;
    EXPECT_EQ(decide(10), 9u); // 62 > 61.5 and 35 > 33
}

TEST_F(Autogain, CheckEmptiesTheHistogramAndCountsTheGain)
{
    add(100, 50);
    decide(12);
    for (uint32_t b : autogain_buckets)
        EXPECT_EQ(b, 0u);
    decide(12);
    EXPECT_EQ(stats_active->gain_count, 2u);
    EXPECT_EQ(stats_active->gain_sum, 12u + 13u); // second check: empty, raised
}

TEST_F(Autogain, Schedule)
{
    autogain_check(0);
    EXPECT_EQ(next_autogain, 6000000);
    autogain_check(8 * 12000000LL - 1);
    EXPECT_EQ(next_autogain, 8 * 12000000LL - 1 + 6000000);
    autogain_check(8 * 12000000LL);
    EXPECT_EQ(next_autogain, 10 * 12000000LL);
}

TEST_F(Autogain, Messages)
{
    settings.verbose = 4;
    add(62, 5);
    add(100, 95);
    testing::internal::CaptureStderr();
    decide(10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bottom: 31.0 top: 50.0\nautogain setting gain: 11\n");
}

int sent_gain = -1;
int send_ok(tarvik_device *, uint8_t gain)
{
    sent_gain = gain;
    return 0;
}
int send_fail(tarvik_device *, uint8_t gain)
{
    sent_gain = gain;
    return -1000;
}
const char *name_of(int result)
{
    return result == -1000 ? "TARVIK_ERROR_LIBUSB" : "OTHER";
}

TEST_F(Autogain, GainGoesToTheReceiverInUse)
{
    device_in_use = (tarvik_device *)&sent_gain; // any non-null handle
    autogain_send_gain = send_ok;
    autogain_result_name = name_of;
    EXPECT_EQ(decide(10), 11u);
    EXPECT_EQ(sent_gain, 11);

    sent_gain = -1;
    autogain_send_gain = send_fail;
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decide(11), 11u); // refused: the old gain stays
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvik_set_linearity_gain() failed: TARVIK_ERROR_LIBUSB (-1000)\n");
    EXPECT_EQ(sent_gain, 12);
    EXPECT_EQ(stats_active->gain_sum, 11u + 11u);

    // No change decided: nothing is sent.
    sent_gain = -1;
    add(80, 100);
    decide(11);
    EXPECT_EQ(sent_gain, -1);
}

} // namespace
