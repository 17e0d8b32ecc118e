// Live sessions meant for the thread checker as well: every thread of a
// receiver run at work (main, watchdog, driver event and consumer threads,
// parser workers) with a listener's client and a push client connected; and
// the statistics and metrics files of the first periods and across a restart.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "beast_parser.h"
#include "live_support.h"
#include "prom_text.h"

namespace {

live::scene traffic_scene()
{
    live::scene sc;
    sc.period = 600000;
    sc.add(17, 0x4840D6, 1, 20000, 900);
    sc.add(11, 0x4840D6, 2, 110000, 700);
    sc.add(17, 0xABCDEF, 3, 200000, 600);
    sc.add(4, 0x4840D6, 4, 290000, 800);
    sc.add(18, 0x3C6756, 5, 380000, 1000);
    sc.add(20, 0xABCDEF, 6, 470000, 750);
    return sc;
}

// A server for the program's push client: accepts one connection and reads.
struct push_server {
    int listen_fd = -1;
    uint16_t port = 0;
    bool open()
    {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        return bind(listen_fd, (sockaddr *)&a, sizeof a) == 0 && listen(listen_fd, 1) == 0 &&
               getsockname(listen_fd, (sockaddr *)&a, &len) == 0 && (port = ntohs(a.sin_port));
    }
    // Reads until at least n bytes came or the time-out passed.
    std::vector<uint8_t> read_bytes(size_t n, double timeout_s)
    {
        std::vector<uint8_t> data;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        pollfd pl = {listen_fd, POLLIN, 0};
        if (poll(&pl, 1, (int)(timeout_s * 1000)) != 1)
            return data;
        const int c = accept(listen_fd, nullptr, nullptr);
        uint8_t buf[65536];
        while (data.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd pc = {c, POLLIN, 0};
            if (poll(&pc, 1, 100) != 1)
                continue;
            const ssize_t got = recv(c, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            data.insert(data.end(), buf, buf + got);
        }
        close(c);
        return data;
    }
    ~push_server()
    {
        if (listen_fd >= 0)
            close(listen_fd);
    }
};

void expect_scene_frames(const live::scene &sc, const std::vector<uint8_t> &bytes)
{
    beast_parser bp;
    ASSERT_TRUE(beast_parser_feed(&bp, bytes.data(), bytes.size())) << bp.error;
    ASSERT_GE(bp.frames.size(), 6u);
    std::vector<live::frame> frames;
    for (const beast_frame &b : bp.frames)
        frames.push_back({b.msg, b.timestamp, b.signal});
    const live::match_result m = live::match_frames(sc, frames, 2);
    EXPECT_TRUE(m.ok) << m.error;
    for (size_t i = 1; i < frames.size(); i++)
        EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
}

// The metrics file written with the statistics file whose "now" is given:
// both are written at a pickup, the metrics file just after, so it is waited
// for briefly. Checked by promtool; empty when it did not come.
prom::metrics metrics_of_period(const std::string &path, double now)
{
    for (int i = 0; i < 100; i++) {
        const std::string text = live::read_text(path);
        prom::metrics m;
        std::string error;
        if (prom::parse(text, &m, &error) &&
            std::fabs(m.values["tarvik_adsb_period_end_timestamp_seconds"] - now) < 0.0501) {
            prom::expect_promtool_passes(path);
            return m;
        }
        usleep(20000);
    }
    ADD_FAILURE() << "no metrics file of the period that ended at " << now;
    return prom::metrics();
}

TEST(LiveThreads, ShortSessionWithListenerAndPushClients)
{
    const std::string dir = live::temp_dir("threads");
    const live::scene sc = traffic_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir +
                                                        "/scene.raw\nlossless\nreport " + dir +
                                                        "/report\n"));
    push_server server;
    ASSERT_TRUE(server.open());
    const uint16_t port = live::free_port();
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-l", std::to_string(port) + ":beast", "-c",
                         "127.0.0.1:" + std::to_string(server.port) + ":beast"},
                        dir + "/scenario"));
    live::client c;
    ASSERT_TRUE(c.connect_to(port, 30));
    // Enough bytes for 6 whole frames of at most 44 bytes (all escaped) each,
    // after a partial one.
    const size_t enough = 7 * 44;
    const std::vector<uint8_t> pushed = server.read_bytes(enough, 60);
    EXPECT_TRUE(c.wait_bytes(enough, 60)) << p.err();
    EXPECT_EQ(p.stop(SIGINT, 30), 0) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find("Push client connected to 127.0.0.1"), std::string::npos) << err;
    EXPECT_NE(err.find("Client connected from 127.0.0.1"), std::string::npos) << err;
    expect_scene_frames(sc, c.data());
    expect_scene_frames(sc, pushed);
    const std::string report = live::read_text(dir + "/report");
    EXPECT_EQ(live::report_value(report, "misuse"), 0) << report;
    EXPECT_EQ(live::report_value(report, "open_handles"), 0) << report;
}

TEST(LiveStatistics, FileAfter15SecondsOfSampleTimeWithTheStreamedCounts)
{
    const std::string dir = live::temp_dir("stats");
    const live::scene sc = traffic_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    // Lossless: a loaded machine slows sample time down instead of losing
    // samples, which would lower the filter through the safety net.
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir + "/scene.raw\nlossless\n"));
    const std::string stats = dir + "/stats.json", metrics = dir + "/tarvik_adsb.prom";
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-S", stats, "-M", metrics, "-c", "stdout_off"},
                        dir + "/scenario"));
    ASSERT_TRUE(p.wait_err("Decoding started", 1, 30)) << p.err();
    const double started = p.seconds();
    while (p.seconds() < started + 240 && live::read_text(stats).empty())
        usleep(100000);
    const double appeared = p.seconds() - started;
    const std::string text = live::read_text(stats);
    const nlohmann::json first = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(first.is_discarded()) << text;
    const prom::metrics m = metrics_of_period(metrics, first["now"].get<double>());
    EXPECT_EQ(p.stop(SIGINT, 30), 0) << p.err();
    prom::expect_gauges_match(m, first);
    prom::expect_counts(m, prom::plus(prom::counts(), first));
    EXPECT_EQ(prom::value(m, "tarvik_adsb_period_seconds"), 15);
    // The first period is 15 seconds of samples, paced in real time (never
    // faster; slower when the machine cannot keep up).
    EXPECT_GT(appeared, 14.0);

    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> want = {
        "now", "gain", "preamble_filter", "samplerate", "rssi", "snr", "noise", "df_counts",
        "max_aircraft_count", "lost_buffers", "documentation", "rssi_buckets", "snr_buckets",
        "noise_buckets", "preamble_filter_stats", "preamble_filter_buckets"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["samplerate"].get<int>(), 12);
    EXPECT_DOUBLE_EQ(j["preamble_filter"].get<double>(), 4.0);
    EXPECT_EQ(j["max_aircraft_count"].get<int>(), 3);

    // Every processed block counts once in the preamble filter buckets. The
    // blocks of 262 144 samples whose messages were delivered (the decoder
    // runs two blocks behind) hold this many periods of the scene; 15 s of
    // samples are about 300.
    int blocks = 0;
    for (const auto &b : j["preamble_filter_buckets"])
        blocks += b.get<int>();
    EXPECT_EQ(j["lost_buffers"].get<int>(), 0);
    const double periods = (blocks - 2) * 262144.0 / 600000.0;
    EXPECT_LE(periods, 301.0);
    EXPECT_GE(periods, 297.0);
    const nlohmann::ordered_json &df = j["df_counts"];
    ASSERT_EQ(df.size(), 32u);
    const double slack = 3;
    EXPECT_NEAR(df[17].get<int>(), 2 * periods, 2 * slack);
    EXPECT_NEAR(df[11].get<int>(), periods, slack);
    EXPECT_NEAR(df[18].get<int>(), periods, slack);
    // The address/parity formats need their aircraft whitelisted first.
    EXPECT_NEAR(df[4].get<int>(), periods, slack + 2);
    EXPECT_NEAR(df[20].get<int>(), periods, slack + 2);
    int others = 0;
    for (int d = 0; d < 32; d++)
        if (d != 4 && d != 11 && d != 17 && d != 18 && d != 20)
            others += df[d].get<int>();
    EXPECT_EQ(others, 0);
    int rssi_total = 0;
    for (const auto &b : j["rssi_buckets"])
        rssi_total += b.get<int>();
    EXPECT_EQ(rssi_total, df[17].get<int>()) << "level statistics count DF 17 only";
}

// Paced at up to 8 times the sample rate: 75 seconds of samples take about
// 10 s (longer on a machine that cannot keep up, which slows sample time down
// instead of losing samples). Then the receiver is unplugged and plugged in
// again, and the new run's first period (15 s of samples) follows.
TEST(LiveStatistics, FilesFollowAfter15ThenEvery60SecondsOfSampleTime)
{
    const std::string dir = live::temp_dir("periods");
    const live::scene sc = traffic_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir +
                                                        "/scene.raw\nspeed 8\nlossless\n"
                                                        "on_signal unplug\non_signal replug\n"));
    const std::string stats = dir + "/stats.json", metrics = dir + "/tarvik_adsb.prom";
    const double wall_before = (double)time(nullptr);
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-S", stats, "-M", metrics, "-c", "stdout_off"},
                        dir + "/scenario"));
    std::vector<nlohmann::json> files;
    std::vector<prom::metrics> metric_files;
    std::string last;
    // The statistics files up to the n-th, each with its metrics file.
    auto collect = [&](size_t n) {
        while (p.seconds() < 240 && files.size() < n) {
            const std::string text = live::read_text(stats);
            if (!text.empty() && text != last) {
                last = text;
                files.push_back(nlohmann::json::parse(text, nullptr, false));
                if (files.back().is_discarded())
                    return;
                metric_files.push_back(metrics_of_period(metrics, files.back()["now"]));
            }
            usleep(50000);
        }
    };
    collect(2);
    ASSERT_EQ(files.size(), 2u) << p.err();
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_err("Decoding stopped\n", 1, 30)) << p.err();
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_err("Decoding started", 2, 30)) << p.err();
    collect(3);
    EXPECT_EQ(p.stop(SIGINT, 30), 0);
    const double wall_after = (double)time(nullptr) + 1;
    ASSERT_EQ(files.size(), 3u) << p.err();
    ASSERT_FALSE(files[0].is_discarded());
    ASSERT_FALSE(files[1].is_discarded());
    ASSERT_FALSE(files[2].is_discarded());
    // Each processed block counts once in the preamble filter summary; blocks
    // of 262 144 samples: 15 s of samples are 686.6 blocks (and the decoder
    // runs two blocks behind), 60 s are 2746.6.
    EXPECT_EQ(files[0]["lost_buffers"].get<int>(), 0);
    EXPECT_EQ(files[1]["lost_buffers"].get<int>(), 0);
    const int first = files[0]["preamble_filter_buckets"][4].get<int>();
    const int second = files[1]["preamble_filter_buckets"][4].get<int>();
    EXPECT_GE(first, 686);
    EXPECT_LE(first, 690);
    EXPECT_GE(second, 2746);
    EXPECT_LE(second, 2747);
    // "now" is the wall clock at each period end: within the session, in
    // order. (How far apart depends on how fast the machine is.)
    const double now0 = files[0]["now"].get<double>(), now1 = files[1]["now"].get<double>();
    EXPECT_GE(now0, wall_before);
    EXPECT_LE(now0, now1);
    EXPECT_LE(now1, files[2]["now"].get<double>());
    EXPECT_LE(files[2]["now"].get<double>(), wall_after);

    // The counters are the running sums of the periods, across the restart;
    // the gauges are each period's own.
    ASSERT_EQ(metric_files.size(), 3u);
    const double period[] = {15, 60, 15};
    prom::counts sums;
    double cpu = 0;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const prom::metrics &m = metric_files[i];
        sums = prom::plus(sums, files[i]);
        prom::expect_counts(m, sums);
        prom::expect_gauges_match(m, files[i]);
        EXPECT_EQ(prom::value(m, "tarvik_adsb_period_seconds"), period[i]);
        EXPECT_GE(prom::cpu_seconds(m), cpu);
        cpu = prom::cpu_seconds(m);
    }
    EXPECT_GT(sums.df[17], files[2]["df_counts"][17].get<double>() + 2000)
        << "the counters went on across the restart";
}

} // namespace
