// Live sessions of the control loops: automatic gain against a simulated
// receiver whose signal follows the gain, and lost samples from a stream
// faster than the decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "beast_parser.h"
#include "live_support.h"

namespace {

// Five aircraft sending one DF 17 and one DF 11 reply every 50 ms, all at
// one amplitude.
live::scene level_scene(double amplitude)
{
    live::scene sc;
    sc.period = 600000;
    for (int i = 0; i < 10; i++)
        sc.add(i % 2 ? 11 : 17, 0x4840D6 + (uint32_t)(i / 2), (uint64_t)i + 1,
               20000 + (uint64_t)i * 58000, amplitude);
    return sc;
}

std::vector<int> gains_set(const std::string &err)
{
    std::vector<int> g;
    const std::string key = "autogain setting gain: ";
    for (size_t p = err.find(key); p != std::string::npos; p = err.find(key, p + 1))
        g.push_back(atoi(err.c_str() + p + key.size()));
    return g;
}

TEST(LiveControl, AutomaticGainComesDownUntilLevelsSitBetweenTheThresholds)
{
    const std::string dir = live::temp_dir("gain");
    // About 68 dB at gain 21; each gain step moves the signal by 4 dB.
    // Lossless: lost blocks would still count as sample time, so a check
    // could rest mostly on blocks received at the gain before.
    ASSERT_TRUE(level_scene(1900).write(dir + "/scene.raw"));
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir +
                                                        "/scene.raw\nlossless\ngain_model 4 21\n"
                                                        "report " + dir + "/report\n"));
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-v", "-v", "-v", "-G", "30:50:5", "-c", "stdout_off"},
                        dir + "/scenario"));
    // Checks come every half second of samples in the first 8 seconds; wait
    // until three checks in a row have left the gain alone.
    auto settled = [&p] {
        const std::string e = p.err();
        const size_t last_change = e.rfind("autogain setting gain: ");
        return last_change != std::string::npos &&
               live::count_of(e.substr(last_change), "bottom: ") >= 3;
    };
    for (int i = 0; i < 3000 && !settled(); i++)
        usleep(100000);
    ASSERT_TRUE(settled()) << p.err();
    EXPECT_EQ(p.stop(SIGINT, 30), 0);
    const std::string err = p.err();

    // One step down at a time.
    const std::vector<int> gains = gains_set(err);
    ASSERT_GE(gains.size(), 4u) << err;
    for (size_t i = 0; i < gains.size(); i++)
        EXPECT_EQ(gains[i], 20 - (int)i) << err;
    EXPECT_GE(gains.back(), 15);
    EXPECT_LE(gains.back(), 17);
    // The last decision saw levels between the thresholds' hysteresis limits.
    const size_t last = err.rfind("bottom: ");
    float bottom = 0, top = 0;
    ASSERT_EQ(sscanf(err.c_str() + last, "bottom: %f top: %f", &bottom, &top), 2);
    EXPECT_GE(bottom, 30 - 1.5);
    EXPECT_LE(top, 50 + 1.5);
    // Every new gain reached the receiver; the last one is in force there.
    const std::string report = live::read_text(dir + "/report");
    EXPECT_EQ(live::report_value(report, "last_gain"), gains.back()) << report;
    size_t gain_requests = 0;
    for (const live::logged_request &r : live::report_requests(report))
        gain_requests += r.request == 14;
    EXPECT_EQ(gain_requests, 1 + gains.size()) << "one at the start, one per change";
}

TEST(LiveControl, LostSamplesMoveTimestampsOnAndLowerTheFilter)
{
    const std::string dir = live::temp_dir("loss");
    const live::scene sc = level_scene(900);
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    // Unpaced: the receiver delivers far faster than the decoder, which
    // shares one CPU with it, can work (and other tests keep the rest).
    ASSERT_TRUE(live::write_text(dir + "/scenario",
                                 "source " + dir + "/scene.raw\npaced 0\ncpus 1\nreport " +
                                     dir + "/report\n"));
    const uint16_t port = live::free_port();
    const std::string stats = dir + "/stats.json";
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-v", "-v", "-v", "-v", "-C", "50", "-g", "15", "-S", stats,
                         "-l", std::to_string(port) + ":beast"},
                        dir + "/scenario"));
    live::client c;
    ASSERT_TRUE(c.connect_to(port, 30));
    ASSERT_TRUE(p.wait_err("Client connected", 1, 30)) << p.err();
    ASSERT_TRUE(c.wait_bytes(12 * 23, 60)) << p.err();
    // Sample time runs far ahead of the clock, so a period ends soon.
    for (int i = 0; i < 600 && live::read_text(stats).empty(); i++)
        usleep(100000);
    // Enough frames to span several losses since the client came.
    auto losses_seen = [&p] {
        const std::string e = p.err();
        const size_t from = e.find("Client connected");
        return from == std::string::npos ? 0 : live::count_of(e.substr(from), "/!\\ Lost ");
    };
    for (int i = 0; i < 600 && (losses_seen() < 3 || c.size() < 40 * 23); i++)
        usleep(100000);
    EXPECT_GE(losses_seen(), 3u);
    usleep(500000);
    EXPECT_EQ(p.stop(SIGINT, 30), 0);
    const std::string err = p.err();

    // The loss line counts whole blocks of 262 144 samples.
    const size_t at = err.find("/!\\ Lost ");
    ASSERT_NE(at, std::string::npos) << err;
    unsigned long long lost = 0;
    ASSERT_EQ(sscanf(err.c_str() + at, "/!\\ Lost %llu samples /!\\", &lost), 1);
    EXPECT_EQ(lost % 262144, 0u);
    // With a CPU target every loss cuts the filter at once (when it is above
    // 1: on a slow machine the usage alone may have taken it there first),
    // so after the losses begin it falls below where it started.
    const size_t cut = err.find("Dropped samples, adjusting preamble filter: ");
    if (cut != std::string::npos) {
        float before = 0, after = 0;
        ASSERT_EQ(sscanf(err.c_str() + cut,
                         "Dropped samples, adjusting preamble filter: %f -> %f", &before, &after),
                  2);
        EXPECT_NEAR(after, before >= 3 ? (before - 1) * 0.5 : 1.0, 0.006) << before;
    }
    // The filter in force when the losses began (4 unless the usage moved it
    // before), and every value after.
    const size_t before = err.rfind("-> ", at);
    float lowest = before == std::string::npos ? 4.0f : (float)atof(err.c_str() + before + 3);
    for (size_t p = err.find("-> ", at); p != std::string::npos; p = err.find("-> ", p + 1))
        lowest = std::min(lowest, (float)atof(err.c_str() + p + 3));
    EXPECT_LT(lowest, 4.0f) << err.substr(at, 2000);

    // Frames keep their places in the stream across the gaps.
    beast_parser bp;
    const std::vector<uint8_t> bytes = c.data();
    ASSERT_TRUE(beast_parser_feed(&bp, bytes.data(), bytes.size())) << bp.error;
    std::vector<live::frame> frames;
    for (const beast_frame &b : bp.frames)
        frames.push_back({b.msg, b.timestamp, b.signal});
    // Every frame keeps its place in the stream: none is stamped with the
    // clock of the block after a loss, none is read across a loss.
    const live::match_result m = live::match_frames(sc, frames, 2);
    ASSERT_TRUE(m.ok) << m.error;
    bool gap = false;
    for (size_t i = 1; i < frames.size(); i++) {
        ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp);
        // Replies lie in start order in the scene: a skipped one is a gap.
        const int64_t n = (int64_t)sc.replies.size();
        gap = gap || m.cycle[i] * n + (int64_t)m.reply_of[i] >
                         m.cycle[i - 1] * n + (int64_t)m.reply_of[i - 1] + 1;
    }
    EXPECT_TRUE(gap) << "no frames were lost, so the test shows nothing";

    const std::string text = live::read_text(stats);
    ASSERT_FALSE(text.empty()) << err.substr(0, 2000);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_GT(j["lost_buffers"].get<long>(), 0);
}

} // namespace
