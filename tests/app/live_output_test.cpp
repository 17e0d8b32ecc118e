// Live sessions through the program built with the simulated receiver:
// frames reach every kind of consumer and decode back to the scene.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "beast_parser.h"
#include "live_support.h"

namespace {

// Eight replies every 50 ms of a 12 MSPS stream, of formats that reach every
// consumer (17, 11, 18) and of address/parity formats that only the
// whitelist lets through (4, 5, 20, 0).
live::scene mixed_scene()
{
    live::scene sc;
    sc.samplerate = 12000000;
    sc.period = 600000;
    sc.noise_rms = 8;
    const uint32_t a1 = 0x4840D6, a2 = 0xABCDEF, a3 = 0x3C6756;
    sc.add(17, a1, 1, 20000, 900);
    sc.add(11, a1, 2, 90000, 700);
    sc.add(17, a2, 3, 160000, 600);
    sc.add(4, a1, 4, 230000, 800);
    sc.add(18, a3, 5, 300000, 1000);
    sc.add(20, a2, 6, 370000, 750);
    sc.add(5, a1, 7, 440000, 650);
    sc.add(11, a2, 8, 510000, 900);
    return sc;
}

std::vector<live::frame> beast_frames(const beast_parser &p)
{
    std::vector<live::frame> out;
    for (const beast_frame &b : p.frames)
        out.push_back({b.msg, b.timestamp, b.signal});
    return out;
}

// Frames are in order, never go backwards, and each period after the first
// holds every reply the consumer gets exactly once.
void expect_complete_and_ordered(const live::scene &sc, const std::vector<live::frame> &frames,
                                 const live::match_result &m, const std::set<int> &dfs)
{
    ASSERT_TRUE(m.ok) << m.error;
    for (size_t i = 1; i < frames.size(); i++)
        ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp) << "frame " << i;
    std::map<int64_t, std::multiset<size_t>> per_cycle;
    for (size_t i = 0; i < frames.size(); i++)
        per_cycle[m.cycle[i]].insert(m.reply_of[i]);
    ASSERT_GE(per_cycle.size(), 4u);
    std::multiset<size_t> want;
    for (size_t j = 0; j < sc.replies.size(); j++)
        if (dfs.count(sc.replies[j].df()))
            want.insert(j);
    // The first and last periods may be cut by the start and the stop.
    auto last = std::prev(per_cycle.end());
    for (auto it = std::next(per_cycle.begin()); it != last; ++it)
        EXPECT_EQ(it->second, want) << "period " << it->first;
}

TEST(LiveOutput, FramesReachBeastTkavrAndAvrStrictClients)
{
    const std::string dir = live::temp_dir("output");
    const live::scene sc = mixed_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir + "/scene.raw\nlossless\n"));
    const uint16_t beast = live::free_port(), tkavr = live::free_port(),
                   strict = live::free_port();
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-l", std::to_string(beast) + ":beast", "-l",
                         std::to_string(tkavr), "-l", std::to_string(strict) + ":AVR-STRICT"},
                        dir + "/scenario"));
    live::client cb, ct, cs;
    ASSERT_TRUE(cb.connect_to(beast, 30));
    ASSERT_TRUE(ct.connect_to(tkavr, 30));
    ASSERT_TRUE(cs.connect_to(strict, 30));
    ASSERT_TRUE(p.wait_err("Client connected from 127.0.0.1", 3, 30)) << p.err();
    // About 0.4 s of frames after the clients were accepted.
    ASSERT_TRUE(cb.wait_bytes(8 * 8 * 20, 60)) << p.err();
    EXPECT_EQ(p.stop(SIGINT, 30), 0) << p.err();
    EXPECT_TRUE(p.out().empty()) << "standard output carries frames only without -l/-c";
    EXPECT_NE(p.err().find("Decoding stopped\n"), std::string::npos);
    // Each client's reader may still be draining its socket on a busy machine:
    // what was sent is all in once the client has seen the close.
    for (live::client *c : {&cb, &ct, &cs})
        ASSERT_TRUE(c->wait_closed(30));

    beast_parser bp;
    const std::vector<uint8_t> bytes = cb.data();
    ASSERT_TRUE(beast_parser_feed(&bp, bytes.data(), bytes.size())) << bp.error;
    EXPECT_TRUE(beast_parser_complete(&bp)) << "the stream ends inside a frame";
    const std::vector<live::frame> bf = beast_frames(bp);
    const live::match_result bm = live::match_frames(sc, bf, 2);
    expect_complete_and_ordered(sc, bf, bm, {0, 4, 5, 11, 17, 18, 20});

    std::vector<live::frame> tf;
    std::string error;
    const std::vector<uint8_t> tbytes = ct.data();
    ASSERT_TRUE(live::parse_tkavr(std::string(tbytes.begin(), tbytes.end()), &tf, &error))
        << error;
    const live::match_result tm = live::match_frames(sc, tf, 2);
    expect_complete_and_ordered(sc, tf, tm, {0, 4, 5, 11, 17, 18, 20});
    // Both clients see the same stream positions (TKAVR keeps 32 bits, Beast
    // 48 bits of the same 12 MHz count at 12 MSPS).
    EXPECT_EQ(tm.offset, bm.offset);

    std::vector<std::vector<uint8_t>> sm;
    const std::vector<uint8_t> sbytes = cs.data();
    ASSERT_TRUE(live::parse_avr(std::string(sbytes.begin(), sbytes.end()), &sm, &error)) << error;
    ASSERT_FALSE(sm.empty());
    for (const std::vector<uint8_t> &m : sm) {
        const int df = m[0] >> 3;
        EXPECT_TRUE(df == 11 || df == 17 || df == 18 || df == 19) << "DF " << df;
    }
}

TEST(LiveOutput, TkavrOnStandardOutputWithoutListeners)
{
    const std::string dir = live::temp_dir("stdout");
    const live::scene sc = mixed_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir + "/scene.raw\nlossless\n"));
    live::process p;
    ASSERT_TRUE(p.start({}, dir + "/scenario"));
    // Six periods of the scene, in lines of at most 50 characters.
    ASSERT_TRUE(p.wait_out(6 * 8 * 50, 60)) << p.err();
    EXPECT_EQ(p.stop(SIGTERM, 30), 0) << p.err();
    std::vector<live::frame> frames;
    std::string error;
    ASSERT_TRUE(live::parse_tkavr(p.out(), &frames, &error)) << error;
    const live::match_result m = live::match_frames(sc, frames, 2);
    expect_complete_and_ordered(sc, frames, m, {0, 4, 5, 11, 17, 18, 20});
    EXPECT_EQ(p.err(), "") << "nothing but frames without -v";
}

} // namespace
