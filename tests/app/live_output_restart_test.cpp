// Output buffers across a receiver restart, through the program built with
// the simulated receiver: the new run's sample clock starts again at 0, and
// its frames must still leave within the flush interval.
#include <gtest/gtest.h>

#include "beast_parser.h"
#include "live_support.h"

namespace {

// Blocking connect to 127.0.0.1:port, retried until the listener is up; -1
// on a time-out.
int connect_raw(uint16_t port, double timeout_s)
{
    for (double waited = 0; waited < timeout_s; waited += 0.05) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(s, (sockaddr *)&a, sizeof a) == 0)
            return s;
        close(s);
        usleep(50000);
    }
    return -1;
}

// Reads c's Beast frames into bp until one is stamped at clock or later.
bool beast_clock_reaches(live::client &c, uint64_t clock, double timeout_s,
                         beast_parser *bp = nullptr)
{
    beast_parser own;
    if (bp == nullptr)
        bp = &own;
    size_t fed = 0;
    for (double waited = 0; waited < timeout_s; waited += 0.1) {
        c.wait_bytes(fed + 1, 0.1);
        const std::vector<uint8_t> bytes = c.data();
        if (!beast_parser_feed(bp, bytes.data() + fed, bytes.size() - fed))
            return false;
        fed = bytes.size();
        if (!bp->frames.empty() && bp->frames.back().timestamp >= clock)
            return true;
    }
    return false;
}

// Per 100 ms of a 12 MSPS stream one DF 17 reply, which AVR-strict carries
// (320 bytes a second: its buffer fills in 3.6 s), and
// nine address/parity replies that only Beast carries, so the Beast buffer
// fills several times a second and its timestamps show the run's clock.
live::scene sparse_strict_scene()
{
    live::scene sc;
    sc.period = 1200000;
    const uint32_t a = 0x4840D6;
    sc.add(17, a, 1, 20000, 900);
    const uint32_t df[] = {4, 5, 20};
    for (uint64_t i = 0; i < 9; i++)
        sc.add(df[i % 3], a, 10 + i, 140000 + i * 120000, 800);
    return sc;
}

// The first run lasts 4 s of samples. In the second, a sparse format's
// frames must not wait until that clock value comes round again: by the time
// the dense Beast stream shows 1.5 s of the new run, the AVR-strict frames of
// its first second have been sent. Sends go out in order from one thread,
// so they are already in the socket when the later Beast bytes are read.
TEST(LiveOutputRestart, SparseFormatFlushesFromTheStartOfTheNextRun)
{
    const std::string dir = live::temp_dir("restart_flush");
    const live::scene sc = sparse_strict_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    // Lossless, so no lost block takes the new run's first frames away; the
    // test unplugs and replugs (SIGUSR1) when the program is where it should
    // be, however slow the machine.
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir + "/scene.raw\nlossless\n"
                                                    "on_signal unplug\non_signal replug\n"));
    const uint16_t beast = live::free_port(), strict = live::free_port();
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-l", std::to_string(beast) + ":beast", "-l",
                         std::to_string(strict) + ":avr-strict"},
                        dir + "/scenario"));
    // The first run goes on until its Beast frames show 4 s of samples.
    {
        live::client w;
        ASSERT_TRUE(w.connect_to(beast, 30));
        ASSERT_TRUE(beast_clock_reaches(w, 48000000, 120)) << p.err();
    }
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_err("Decoding stopped\n", 1, 30)) << p.err();
    // Connected after the first run, so accepted by the second.
    const int s = connect_raw(strict, 30);
    ASSERT_GE(s, 0);
    live::client b;
    ASSERT_TRUE(b.connect_to(beast, 30));
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_err("Decoding started", 2, 30)) << p.err();

    const uint64_t seen_clock = 18000000; // 1.5 s at 12 MSPS
    beast_parser bp;
    ASSERT_TRUE(beast_clock_reaches(b, seen_clock, 120, &bp)) << p.err();
    EXPECT_LT(bp.frames.front().timestamp, seen_clock) << "frames of the second run";

    char buf[4096];
    const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_GT(n, 0) << "AVR-strict frames of the new run were held back";
    std::vector<std::vector<uint8_t>> msgs;
    std::string error;
    if (n > 0) {
        EXPECT_TRUE(live::parse_avr(std::string(buf, (size_t)n), &msgs, &error)) << error;
    }
    close(s);
    EXPECT_EQ(p.stop(SIGTERM, 30), 0) << p.err();
}

} // namespace
