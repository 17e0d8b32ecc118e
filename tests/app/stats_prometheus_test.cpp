// Metrics file: the document against promtool and the statistics file of the
// same period, counters as running sums, and the failure handling of its
// temporary file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "file_text.h"
#include "prom_text.h"
#include "settings.h"
#include "stats.h"
#include "stats_json.h"
#include "stats_prometheus.h"

namespace {

// Checks the Prometheus metrics file against the JSON statistics file written from the same
// record. A test fills stats_done, and write_period() writes both files, runs promtool on the
// metrics and returns them parsed. Gauges must match the period's JSON, while counters go on from
// period to period, so the tests keep the expected sums in want and add each JSON document to it.
// The sums live as long as the process, hence each counter test starts from baseline() and not
// from zero.
class StatsMetrics : public ::testing::Test {
protected:
    char dir[32] = "/tmp/stats_promXXXXXX";
    std::string json, metrics;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        json = std::string(dir) + "/stats.json";
        metrics = std::string(dir) + "/tarvik_adsb.prom";
        settings = adsb_settings_defaults;
        settings.samplerate = 12000000;
        // Both settings point into strings of the fixture, so these must stay unchanged until
        // TearDown() restores the defaults.
        settings.stats_json = json.data();
        settings.stats_prometheus = metrics.data();
        stats_active = &stats1;
        stats_done = &stats2;
        stats_file_start();
        stats_now = 0.0;
    }
    void TearDown() override
    {
        settings = adsb_settings_defaults;
        stats_file_start();
        stats_now = 0.0;
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Both files of the completed record, as the pickup writes them; the
    // metrics file checked by promtool and parsed.
    prom::metrics write_period(nlohmann::json *j)
    {
        // Both writers read the same completed record and leave it as it is; clearing it in
        // between would make the two files describe different periods.
        stats_write_json();
        stats_write_prometheus();
        *j = nlohmann::json::parse(read_file(json), nullptr, false);
        EXPECT_FALSE(j->is_discarded());
        EXPECT_FALSE(exists(metrics + ".tmp"));
        prom::expect_promtool_passes(metrics);
        return prom::parse_or_fail(read_file(metrics));
    }

    // The counters so far: a period without counts adds nothing to them.
    prom::counts baseline()
    {
        // An empty record adds 0 to each counter, so the file written from it shows the sums that
        // earlier tests left behind.
        stats_reset(stats_done);
        nlohmann::json j;
        return prom::counts_of(write_period(&j));
    }

    // A record whose values mostly grow with k, so that a gauge left over from the previous period
    // or a counter that was replaced instead of added to is noticed. Fields not named here keep
    // their value, so the record needs a stats_reset() first.
    static void fill(adsb_stats *s, int k)
    {
        s->rssi_buckets[42] = 10 * k;
        s->rssi_min = 42.1f;
        s->rssi_max = 42.9f;
        s->snr_buckets[10] = 5;
        s->snr_buckets[20] = 5 * k;
        s->snr_min = 10.5f;
        s->snr_max = 20.25f;
        s->noise_buckets[3] = 20;
        s->noise_min = 3.2f;
        s->noise_max = 3.9f;
        s->df_counts[0] = 3 * k;
        s->df_counts[11] = 40;
        s->df_counts[17] = 20 * k;
        s->df_counts[31] = k;
        s->max_aircraft_count = 7 + k;
        s->gain_sum = 41 * k;
        s->gain_count = 2;
        s->lost_buffers = k;
        s->preamble_filter_buckets[4] = 100;
        s->preamble_filter_buckets[5] = 100 * k;
        // Kept in step with the buckets: for k = 2 the sum is 100 x 4 + 200 x 5 = 1400 over 300
        // entries.
        s->preamble_filter_sum = 400 + 500 * k;
        s->preamble_filter_count = 100 + 100 * k;
    }
};

TEST_F(StatsMetrics, PeriodsPassPromtoolMatchTheStatisticsFileAndCountOn)
{
    prom::counts want = baseline();
    nlohmann::json j;

    // Before any message: the settings' gain and filter, no levels.
    settings.gain = 17;
    settings.preamble_filter = 6.5f;
    stats_reset(stats_done);
    stats_now = 1797512340.25;
    stats_done_seconds = 15;
    prom::metrics m = write_period(&j);
    prom::expect_gauges_match(m, j);
    // The period brought no counts, so the counters must still equal the baseline.
    prom::expect_counts(m, want);
    EXPECT_EQ(prom::value(m, "tarvik_adsb_period_seconds"), 15);
    EXPECT_EQ(m.types["tarvik_adsb_messages_total"], "counter");
    EXPECT_EQ(m.types["tarvik_adsb_signal_level_db"], "gauge");
    double cpu = prom::cpu_seconds(m);
    EXPECT_GT(cpu, 0);

    for (int k = 1; k <= 2; k++) {
        stats_reset(stats_done);
        fill(stats_done, k);
        stats_now += 60;
        stats_done_seconds = 60;
        m = write_period(&j);
        // The JSON document holds this period's counts alone, so adding it to want gives the sum
        // the metrics file must show.
        want = prom::plus(want, j);
        prom::expect_gauges_match(m, j);
        prom::expect_counts(m, want);
        EXPECT_EQ(prom::value(m, "tarvik_adsb_period_seconds"), 60);
        // The processor time is a running total of the process: it may stand still between two
        // writes but not fall.
        EXPECT_GE(prom::cpu_seconds(m), cpu);
        cpu = prom::cpu_seconds(m);
    }
    // Gauges show the last period only: for k = 2 the gain is 82 / 2 = 41, and all 20 levels lie
    // in bucket 42, so the median is 42.5.
    EXPECT_DOUBLE_EQ(prom::value(m, "tarvik_adsb_gain"), 41.0);
    EXPECT_DOUBLE_EQ(prom::value(m, "tarvik_adsb_signal_level_db{stat=\"median\"}"), 42.5);
}

TEST_F(StatsMetrics, NothingWithoutThePath)
{
    settings.stats_prometheus = nullptr;
    stats_write_prometheus();
    EXPECT_EQ(system(("test -z \"$(ls -A " + std::string(dir) + ")\"").c_str()), 0);
}

// A failed write leaves no half file and loses no counts: the next period's
// file holds them.
TEST_F(StatsMetrics, FailedWritesLeaveNoHalfFileAndTheCountsGoOn)
{
    prom::counts want = baseline();
    const std::string tmp = metrics + ".tmp";
    enum cause { TMP_IN_THE_WAY, DIRECTORY_GONE, SHORT_WRITE };
    struct failure {
        cause what;
        const char *message; // how standard error begins
        bool old_file_kept;
    };
    // A file that cannot be opened leaves the previous metrics in place; a write that breaks off
    // removes them.
    const failure cases[] = {
        {TMP_IN_THE_WAY, "Error opening ", true},
        {DIRECTORY_GONE, "Error opening ", true},
        {SHORT_WRITE, "Error writing ", false},
    };
    // A sibling of the directory, not a path inside it, so the whole directory can be renamed away
    // and back.
    const std::string moved = std::string(dir) + ".moved";
    for (const failure &f : cases) {
        SCOPED_TRACE(f.what);
        {
            // Written anew for each case, so that every failure meets an existing metrics file.
            std::ofstream old(metrics);
            old << "old";
        }
        stats_reset(stats_done);
        fill(stats_done, 1);
        stats_write_json();
        // The counts are expected although the metrics write below fails. The JSON file has to be
        // written and read before the failure is set up, while its directory is still there.
        want = prom::plus(want, nlohmann::json::parse(read_file(json)));

        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Ignored so that exceeding the size limit gives a write error instead of ending the
        // process.
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (f.what == TMP_IN_THE_WAY) {
            ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0); // fails even for root
        } else if (f.what == DIRECTORY_GONE) {
            ASSERT_EQ(rename(dir, moved.c_str()), 0);
        } else {
            rlimit small = saved;
            small.rlim_cur = 1000; // files may not grow past 1000 bytes
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        testing::internal::CaptureStderr();
        stats_write_prometheus();
        const std::string err = testing::internal::GetCapturedStderr();
        // Limit and handler are put back before the checks and for every case, also where the
        // limit was not lowered.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        if (f.what == DIRECTORY_GONE) {
            EXPECT_FALSE(exists(moved + "/tarvik_adsb.prom.tmp"));
            // Moved back before the files are looked at; the next case and TearDown() need the
            // directory under its own name too.
            ASSERT_EQ(rename(moved.c_str(), dir), 0);
        }
        EXPECT_EQ(err.rfind(f.message + tmp + " due to ", 0), 0u) << err;
        if (f.old_file_kept)
            EXPECT_EQ(read_file(metrics), "old");
        else
            EXPECT_FALSE(exists(metrics)) << "no stale metrics left behind";
        // Clears the directory that blocked the first case. In the other cases it fails without
        // effect, and since it does not delete regular files, a temporary file left behind is
        // still caught by the next check.
        rmdir(tmp.c_str());
        EXPECT_FALSE(exists(tmp));
    }
    // An empty period whose write succeeds must bring out all three failed ones: the DF 17 count
    // of 20 per case, for example, has grown by 60.
    stats_reset(stats_done);
    nlohmann::json j;
    prom::expect_counts(write_period(&j), want);
}

} // namespace
