// CPU target control and the per-block preamble filter step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adsb_parser.h"
#include "cpu_target.h"
#include "settings.h"
#include "stats.h"

namespace {

// Drives the CPU controller with invented sample positions and processing times, then checks the
// preamble filter it sets. Time is counted in samples, so a day passes by assigning a number and
// no test waits. manage_cpu() reads and changes process-wide variables, which the fixture puts
// back before and after each test. A measurement is made only when the block position has reached
// next_cpu_adjust, and the tests set that variable to force or prevent one. The last tests cover
// the step that turns a fractional filter into a whole number for each block.
constexpr int64_t second = 12000000; // samples at 12 MSPS

class CpuTarget : public ::testing::Test {
protected:
    adsb_parser parser;

    void SetUp() override { reset(); }
    // The controller state is process-wide: leave it as a fresh process has it.
    void TearDown() override
    {
        reset();
        // Comes after reset(), which sets a sample rate of its own, so that later tests find the
        // plain defaults.
        settings = adsb_settings_defaults;
    }

    // Tests with several cases call this between them as well. A controller variable missing from
    // the list would carry its value from one case into the next.
    void reset()
    {
        memset(&parser, 0, sizeof(parser));
        settings = adsb_settings_defaults;
        // Has to agree with the constant second, or the tests' one-second windows would have
        // another length for the controller.
        settings.samplerate = 12000000;
        next_cpu_adjust = 0;
        recently_dropped = 0;
        last_timestamp = 0;
        longterm_preamble = 0.0f;
        recover = 0.0f;
        recover_count = 0;
        safety_net_reset = 0;
        safety_net_drop_counter = 0;
        error_sum = 0.0f;
        last_block_start = 0;
        // The filter step counts into stats_active, so the pointer must be valid before steps() is
        // used.
        stats_active = &stats1;
        stats_done = &stats2;
        stats_file_start();
    }

    // One measurement at sample index T covering the second before it, with
    // the given processing share in percent.
    void measure(int64_t T, double usage, uint32_t dropped = 0)
    {
        // Puts the window from one second before T up to T. The zero in next_cpu_adjust makes the
        // measurement due in this very call.
        parser.decode_block_start = (uint64_t)T;
        last_timestamp = T - second;
        next_cpu_adjust = 0;
        // One percent of a second is 1e7 ns, so 30 % gives 300000000. Adding 0.5 rounds to the
        // nearest whole nanosecond instead of cutting off.
        const int64_t ns = (int64_t)(usage * 1e7 + 0.5); // usage % of 1 s
        // Splits off whole seconds, so the nanosecond part stays below one second: a usage of 100
        // % becomes 1 s and 0 ns.
        cpu_time used = {(int32_t)(ns / 1000000000), (int32_t)(ns % 1000000000)};
        manage_cpu(&parser, dropped, used);
        // A measurement uses up the time it was given. manage_cpu() clears it through the
        // reference, so the next window starts from nothing.
        EXPECT_EQ(used.tv_sec, 0);
        EXPECT_EQ(used.tv_nsec, 0);
    }
};

TEST_F(CpuTarget, LostSamplesCutTheFilter)
{
    struct {
        float before, after;
    } cases[] = {{4.0f, 1.5f}, {2.5f, 1.0f}, {1.0f, 1.0f}, {3.0f, 1.0f}};
    for (auto c : cases) {
        settings.cpu_target = 50.0f;
        settings.preamble_filter = c.before;
        parser.decode_block_start = 1000;
        next_cpu_adjust = 5000; // no measurement in this call
        cpu_time used = {0, 0};
        manage_cpu(&parser, 100, used);
        EXPECT_FLOAT_EQ(settings.preamble_filter, c.after) << c.before;
    }
    // Four calls of 100 add up, since no measurement came in between to clear the sum.
    EXPECT_EQ(recently_dropped, 400u);
}

// Compares the reaction on both sides of the target. At 20 points over it the filter falls by
// 0.369. At only 7 points over, but past the hard limit, it falls by 0.461. Half a point over
// changes nothing.
TEST_F(CpuTarget, NumericCases)
{
    struct Case {
        const char *name;
        float target, hard, filter, longterm, usage;
        float want_filter;
    } cases[] = {
        {"below target with recovery", 50, 95, 4, 8, 30, 4.966f},
        {"above target", 50, 95, 10, 10, 70, 9.631f},
        {"above the hard limit", 90, 95, 10, 10, 97, 9.539f},
        {"dead band", 50, 95, 4, 4, 50.5f, 4.0f},
    };
    for (const Case &c : cases) {
        reset();
        settings.cpu_target = c.target;
        settings.cpu_target_hard_limit = c.hard;
        settings.preamble_filter = c.filter;
        // In the first row the long-term value lies above the current filter, which is what gives
        // recovery something to climb back to.
        longterm_preamble = c.longterm;
        measure(20 * second, c.usage);
        EXPECT_NEAR(settings.preamble_filter, c.want_filter, 0.001) << c.name;
    }
}

// Looks at the state behind the first numeric case. The printed distance of 20.0 is the target of
// 50 less the usage of 30, and the long-term value moves slightly from 8 towards the filter of 4.
TEST_F(CpuTarget, RecoveryTermDetails)
{
    settings.cpu_target = 50;
    settings.preamble_filter = 4;
    longterm_preamble = 8;
    testing::internal::CaptureStderr();
    settings.verbose = 5;
    measure(20 * second, 30);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(longterm_preamble, 7.9893, 1e-4);
    EXPECT_NEAR(recover, 0.4987, 1e-4);
    EXPECT_EQ(recover_count, 7);
    EXPECT_NE(err.find("below_target: 20.0 longterm_preamble: 7.99 recover: 0.50\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("monotonic_used  30.0 %, target 50.0 %, preamble_filter:  4.00 ->  "
                       "4.97, recover: 0.8\n"),
              std::string::npos)
        << err;

    // Further measurements with E between 5 and 10 use up the count.
    measure(21 * second, 43);
    // A usage of 43 is 7 points under the target, inside the range from 5 to 10, so the count
    // falls from 7 to 6.
    EXPECT_EQ(recover_count, 6);
}

// Half a point over the target leaves the filter alone, and verbosity 5 says nothing about it.
// Level 6 prints the line even though both filter values in it are 4.00.
TEST_F(CpuTarget, DeadBandReportsOnlyAtVerbosity6)
{
    settings.cpu_target = 50;
    settings.verbose = 5;
    testing::internal::CaptureStderr();
    measure(20 * second, 50.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    settings.verbose = 6;
    testing::internal::CaptureStderr();
    measure(21 * second, 50.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "monotonic_used  50.5 %, target 50.0 %, preamble_filter:  4.00 ->  4.00, "
              "recover: 0.0\n");
    EXPECT_FLOAT_EQ(settings.preamble_filter, 4.0f);
}

// Both steps would overshoot. The rise from 4.0 stops at the configured maximum of 4.2, and the
// fall from 1.1 stops at 1.0.
TEST_F(CpuTarget, FilterStaysWithinOneAndTheCeiling)
{
    settings.cpu_target = 50;
    settings.max_preamble_filter = 4.2f;
    settings.preamble_filter = 4.0f;
    measure(20 * second, 5); // far below target: a big step up
    EXPECT_FLOAT_EQ(settings.preamble_filter, 4.2f);
    settings.preamble_filter = 1.1f;
    measure(21 * second, 95);
    EXPECT_FLOAT_EQ(settings.preamble_filter, 1.0f);
}

TEST_F(CpuTarget, MeasurementOverNoElapsedSamplesIsSkipped)
{
    settings.cpu_target = 50;
    settings.preamble_filter = 10;
    // First measurement of the process at sample index 0 with time used.
    cpu_time used = {0, 500000000};
    // Block position and last_timestamp are both 0, so no samples have elapsed to set the used
    // time against. The filter stays, but the time is cleared all the same.
    manage_cpu(&parser, 0, used);
    EXPECT_FLOAT_EQ(settings.preamble_filter, 10.0f);
    EXPECT_EQ(used.tv_nsec, 0);

    // More samples lost than elapsed.
    parser.decode_block_start = 2 * second;
    last_timestamp = second;
    next_cpu_adjust = 0;
    // Twice as many samples lost as the window holds would leave a negative length. The
    // measurement is skipped, yet the loss count is cleared and last_timestamp moves on, so the
    // next window starts clean.
    recently_dropped = 2 * second;
    used = {1, 0};
    manage_cpu(&parser, 0, used);
    EXPECT_FLOAT_EQ(settings.preamble_filter, 10.0f);
    EXPECT_EQ(recently_dropped, 0u);
    EXPECT_EQ(last_timestamp, 2 * second);
}

// The position falls from 100 seconds to sample 5. The controller takes the new position as its
// start and discards the 3 seconds of used time, which belong to no valid window.
TEST_F(CpuTarget, SampleClockGoingBackResynchronises)
{
    settings.cpu_target = 50;
    last_timestamp = 100 * second;
    parser.decode_block_start = 5;
    cpu_time used = {3, 0};
    manage_cpu(&parser, 0, used);
    EXPECT_EQ(last_timestamp, 5);
    EXPECT_EQ(used.tv_sec, 0);
    EXPECT_FLOAT_EQ(settings.preamble_filter, 4.0f);
}

// The interval is 80 ms of samples less one: 12000000 * 0.08 = 960000, giving 959999. The next
// measurement is due that many samples after the current block.
TEST_F(CpuTarget, MeasurementInterval)
{
    EXPECT_EQ(cpu_measure_interval(12000000), 959999);
    EXPECT_EQ(cpu_measure_interval(20000000), 1599999);
    EXPECT_EQ(cpu_measure_interval(24000000), 1919999);
    settings.cpu_target = 50;
    parser.decode_block_start = 1000;
    cpu_time used = {0, 0};
    manage_cpu(&parser, 0, used);
    EXPECT_EQ(next_cpu_adjust, 1000 + 959999);
}

// Runs once for each hard limit, since the safety net uses that limit as its target. The filter in
// force when it trips becomes the maximum for the period and is put back at the end.
TEST_F(CpuTarget, SafetyNetSwitchesOnForSixtySeconds)
{
    for (float hard : {95.0f, 90.0f}) {
        reset();
        settings.cpu_target_hard_limit = hard;
        settings.preamble_filter = 6.0f;
        settings.verbose = 1;
        cpu_time used = {0, 0};
        // One block of 262144 samples lasts about 22 ms at this rate, so the 21 losses below fit
        // into half a second of the 10-second window.
        int64_t T = 262144;
        parser.decode_block_start = (uint64_t)T;
        manage_cpu(&parser, 0, used); // opens the 10-second window
        EXPECT_EQ(safety_net_reset, T + 10 * second);
        testing::internal::CaptureStderr();
        for (int i = 1; i <= 21; i++) {
            T += 262144;
            parser.decode_block_start = (uint64_t)T;
            manage_cpu(&parser, 1000, used);
            // Twenty losses are still tolerated. The target may only appear with the twenty-first.
            if (i == 20) {
                EXPECT_LT(settings.cpu_target, 0.0f);
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Dropped samples more than 20 times within 10 seconds, enabling CPU "
                       "target of 95 % for the next 60 seconds!\n"
                       "You should reduce the preamble filter setting -e or enable -C 90 -E "
                       "6.0 to target 90 percent CPU usage.\n");
        EXPECT_FLOAT_EQ(settings.cpu_target, hard);
        EXPECT_FLOAT_EQ(settings.max_preamble_filter, 6.0f);
        EXPECT_FLOAT_EQ(settings.preamble_filter, 5.0f);
        EXPECT_EQ(safety_net_reset, T + 60 * second);

        // Still on just before the end, off after it with the old filter back.
        const int64_t end = safety_net_reset;
        parser.decode_block_start = (uint64_t)end;
        // Prevents a measurement in this call, so it tests nothing but the end of the period. At
        // exactly that sample the target still holds; one sample later it is off.
        next_cpu_adjust = end + 1;
        manage_cpu(&parser, 0, used);
        EXPECT_FLOAT_EQ(settings.cpu_target, hard);
        parser.decode_block_start = (uint64_t)end + 1;
        used = {0, 0};
        next_cpu_adjust = 0;
        manage_cpu(&parser, 0, used);
        EXPECT_FLOAT_EQ(settings.cpu_target, -1.0f);
        EXPECT_FLOAT_EQ(settings.preamble_filter, 6.0f);
    }
}

// The step is 6000001 samples, so the twentieth step lands 20 samples beyond the 120000000 of the
// window. At most 20 losses share a window, and tripping takes 21.
TEST_F(CpuTarget, LossesSpreadOverMoreThanTenSecondsDoNotTrip)
{
    cpu_time used = {0, 0};
    int64_t T = 1;
    for (int i = 0; i < 40; i++) {
        parser.decode_block_start = (uint64_t)T;
        manage_cpu(&parser, 1000, used);
        T += second / 2 + 1; // 20 per window at most
    }
    EXPECT_LT(settings.cpu_target, 0.0f);
}

// A new run starts its sample clock at 0: a window stored at a day of
// samples in the run before must not last a day into the next one.
TEST_F(CpuTarget, NewRunStartsTheLossWindowAfresh)
{
    cpu_time used = {0, 0};
    parser.decode_block_start = (uint64_t)(86400 * second);
    manage_cpu(&parser, 0, used);
    // Without this call the window would end ten seconds after the first day. The losses below,
    // one per hour, would all fall into it, and the twenty-first, at hour 20, would trip the
    // safety net.
    cpu_target_run_start();
    for (int64_t hour = 0; hour < 30; hour++) {
        parser.decode_block_start = (uint64_t)(hour * 3600 * second);
        manage_cpu(&parser, 1000, used);
        ASSERT_LT(settings.cpu_target, 0.0f) << "hour " << hour;
    }
}

// The period is 60 seconds and the first run uses 30 of them. On the new clock, which starts at 0,
// the target must still hold at 29 seconds and be gone at 31.
TEST_F(CpuTarget, SafetyNetPeriodKeepsWhatIsLeftOfItAcrossARestart)
{
    settings.preamble_filter = 6.0f;
    cpu_time used = {0, 0};
    int64_t T = 86400 * second;
    parser.decode_block_start = (uint64_t)T;
    manage_cpu(&parser, 0, used);
    for (int i = 0; i < 21; i++) {
        T += 262144;
        parser.decode_block_start = (uint64_t)T;
        manage_cpu(&parser, 1000, used);
    }
    ASSERT_FLOAT_EQ(settings.cpu_target, 95.0f);
    // The run ends 30 seconds into the period; the next one has the rest.
    parser.decode_block_start = (uint64_t)(T + 30 * second);
    // cpu_target_run_start() takes no position, so the time left has to come from state that calls
    // such as this one have stored.
    manage_cpu(&parser, 0, used);
    cpu_target_run_start();
    parser.decode_block_start = (uint64_t)(29 * second);
    manage_cpu(&parser, 0, used);
    EXPECT_FLOAT_EQ(settings.cpu_target, 95.0f);
    parser.decode_block_start = (uint64_t)(31 * second);
    manage_cpu(&parser, 0, used);
    EXPECT_FLOAT_EQ(settings.cpu_target, -1.0f);
    EXPECT_FLOAT_EQ(settings.preamble_filter, 6.0f);
}

// The filter setter derives the shifts from the parser's coefficient tables.
const int32_t taps[5] = {-1, 2, 2, -1, 6};

// Returns the whole-number filters chosen for n blocks in a row. It has a parser of its own, and
// also checks that each value returned is the one stored in that parser.
std::vector<int> steps(float filter, int n)
{
    adsb_parser p;
    memset(&p, 0, sizeof(p));
    // The filter setter reads both tables, and clearing the parser has just left these pointers
    // null.
    p.lpf = taps;
    p.bpf = taps;
    settings.preamble_filter = filter;
    // The rounding error is carried from block to block in a global. A remainder from an earlier
    // call would shift the whole sequence.
    error_sum = 0.0f;
    std::vector<int> out;
    for (int i = 0; i < n; i++) {
        out.push_back(preamble_filter_step(&p));
        EXPECT_EQ((int)p.preamble_filter, out.back());
    }
    return out;
}

TEST_F(CpuTarget, ErrorDiffusion)
{
    EXPECT_EQ(steps(4.0f, 6), (std::vector<int>{4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(steps(4.5f, 6), (std::vector<int>{5, 4, 5, 4, 5, 4}));
    EXPECT_EQ(steps(4.25f, 8), (std::vector<int>{4, 5, 4, 4, 4, 5, 4, 4}));
    EXPECT_EQ(steps(60.0f, 2), (std::vector<int>{60, 60}));
    EXPECT_EQ(steps(1.0f, 2), (std::vector<int>{1, 1}));
}

// The filter 4.5 alternates between 5 and 4, so six blocks put three in each bucket. The sum is 3
// * 4 + 3 * 5 = 27, and divided by the count of 6 it gives 4.5 again.
TEST_F(CpuTarget, StepCountsTheFilterInTheStatistics)
{
    steps(4.5f, 6);
    EXPECT_EQ(stats_active->preamble_filter_buckets[4], 3u);
    EXPECT_EQ(stats_active->preamble_filter_buckets[5], 3u);
    EXPECT_EQ(stats_active->preamble_filter_sum, 27u);
    EXPECT_EQ(stats_active->preamble_filter_count, 6u);
}

} // namespace
