// Listeners, their clients and broadcast, over real loopback sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "beast_parser.h"
#include "formats.h"
#include "net.h"
#include "net_test_support.h"
#include "settings.h"
#include "stdout_output.h"

namespace {

// Each test runs both ends of the connections in one process: create_listener() opens a port, the
// test connects to it, network_pass() accepts, and broadcast() sends bytes to the clients of one
// format number. A connection waits in the kernel's backlog until a pass, so accepted_count() only
// means something after network_pass(). The settings and the client table are global, so both are
// reset before each test. Messages are checked by capturing stderr with verbose set.
class Listeners : public testing::Test {
protected:
    void SetUp() override
    {
        socket_layer_start();
        settings = adsb_settings_defaults;
        settings.write_stdout = 0;
        tcp_clients_reset();
    }
    void TearDown() override
    {
        // cleanup() nulls string settings such as stats_json, so it has to run before the defaults
        // overwrite those pointers. CleanupReleasesEverything also calls it itself, so it must
        // bear a second call.
        cleanup();
        for (int fd : fds)
            close(fd);
        settings = adsb_settings_defaults;
    }
    // The descriptor is remembered and closed in TearDown. A test that closes its end itself must
    // call connect_loopback() directly, or the number would be closed twice, perhaps after reuse.
    int client(uint16_t port)
    {
        const int fd = connect_loopback(port);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

// Builds frames crowded with 0x1A, the byte that starts a Beast frame and is doubled inside one,
// so escaping is exercised in both message and timestamp. Even frames carry 14 message bytes, odd
// ones 7. For i = 1 the timestamp is 0x1A1A00 + 0x1A = 0x1A1A1A.
std::string beast_stream(int frames)
{
    std::string s;
    char out[64];
    for (int i = 0; i < frames; i++) {
        uint8_t msg[14] = {0x8D, 0x1A, (uint8_t)i, 0x1A, 0x1A, 0, 1, 2, 3, 4, 5, 6, 7, 0x1A};
        const unsigned len = i % 2 ? 7 : 14;
        char *end = write_frame_beast(out, msg, len, 0x1A1A00ull + (uint64_t)i * 0x1A, 6,
                                      0x1A00 + (unsigned)i);
        s.append(out, end);
    }
    return s;
}

TEST_F(Listeners, EachListenerGetsOnlyItsFormat)
{
    const int beast_l = create_listener(0, 3);
    const int tk_l = create_listener(0, 2);
    ASSERT_GE(beast_l, 0);
    ASSERT_GE(tk_l, 0);
    const int beast_c = client(local_port(beast_l));
    const int tk_c = client(local_port(tk_l));
    ASSERT_GE(beast_c, 0);
    ASSERT_GE(tk_c, 0);
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    network_pass();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Client connected from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" (beast)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" (tkavr)\n"), std::string::npos) << log;
    ASSERT_EQ(accepted_count(), 2);

    const std::string beast = beast_stream(40);
    const std::string tk = "*5D4840D6202CC3;00000001;06;0007;\r\n";
    const std::string avr = "*5D4840D6202CC3;\r\n";
    // Pieces of 300 bytes ignore frame borders, so a frame may be split between two broadcasts and
    // the client must still receive an unbroken stream. The last piece is whatever remains.
    for (size_t at = 0; at < beast.size(); at += 300) {
        const size_t n = std::min<size_t>(300, beast.size() - at);
        broadcast(beast.data() + at, (uint32_t)n, 3);
        broadcast(tk.data(), (uint32_t)tk.size(), 2);
        // No listener here has format 0, so these bytes must reach neither client.
        broadcast(avr.data(), (uint32_t)avr.size(), 0);
    }
    // Rounds up to the number of loop passes: 1000 bytes would give (1000 + 299) / 300 = 4, the
    // last piece holding 100.
    const size_t rounds = (beast.size() + 299) / 300;

    // Asking for one byte more than expected keeps read_for() waiting 200 ms after the last one,
    // so a surplus byte would show up in the comparison.
    const std::string got_beast = read_for(beast_c, beast.size() + 1, 200);
    EXPECT_EQ(got_beast, beast);
    beast_parser p;
    EXPECT_TRUE(beast_parser_feed(&p, (const uint8_t *)got_beast.data(), got_beast.size()))
        << p.error;
    EXPECT_TRUE(beast_parser_complete(&p));
    EXPECT_EQ(p.frames.size(), 40u);

    std::string tk_all;
    for (size_t i = 0; i < rounds; i++)
        tk_all += tk;
    EXPECT_EQ(read_for(tk_c, tk_all.size() + 1, 200), tk_all);
}

// One client never reads, so its socket buffers fill until a broadcast cannot deliver. The other
// is drained after every send, so it stays connected and its byte count proves that dropping its
// neighbour lost nothing.
TEST_F(Listeners, ClientThatStopsReadingIsDroppedWithoutBlocking)
{
    const int l = create_listener(0, 3);
    ASSERT_GE(l, 0);
    const int slow = client(local_port(l));
    const int reader = client(local_port(l));
    ASSERT_GE(slow, 0);
    ASSERT_GE(reader, 0);
    network_pass();
    ASSERT_EQ(accepted_count(), 2);

    settings.verbose = 1;
    // The cut at 1150 bytes may fall inside a frame, which does not matter because only byte
    // counts are compared here.
    const std::string chunk = beast_stream(60).substr(0, 1150);
    std::string got;
    testing::internal::CaptureStderr();
    int sends = 0;
    // The slow client's buffers fill after some megabytes at most; the loop is
    // bounded, so a broadcast that never drops it fails instead of hanging, and
    // one that blocked would hang the single-threaded test.
    while (accepted_count() > 1 && sends < 100000) {
        broadcast(chunk.data(), (uint32_t)chunk.size(), 3);
        sends++;
        // A zero timeout takes just what has already arrived and never stalls the loop. Bytes
        // still on their way are collected by the last read.
        got += read_for(reader, 1u << 20, 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(sends, 100000);
    ASSERT_EQ(accepted_count(), 1);
    EXPECT_NE(log.find("Client disconnected 127.0.0.1:"), std::string::npos) << log;
    // The client that reads is still served, with every byte.
    broadcast(chunk.data(), (uint32_t)chunk.size(), 3);
    // The loop sent the chunk sends times and the line above once more. With 5000 sends that makes
    // 5001 * 1150 = 5751150 bytes, less those already read.
    got += read_for(reader, (size_t)(sends + 1) * chunk.size() - got.size(), 500);
    EXPECT_EQ(got.size(), (size_t)(sends + 1) * chunk.size());
}

TEST_F(Listeners, EmptyFlushDropsAResetConnection)
{
    const int l = create_listener(0, 0);
    ASSERT_GE(l, 0);
    const int c = connect_loopback(local_port(l));
    ASSERT_GE(c, 0);
    network_pass();
    ASSERT_EQ(accepted_count(), 1);
    broadcast("", 0, 0);
    EXPECT_EQ(accepted_count(), 1) << "an empty flush to a live client keeps it";
    close_with_reset(c);
    // Gives the reset time to arrive. No network_pass() follows, so it is the empty broadcast
    // itself that must find the broken connection.
    usleep(20000);
    broadcast("", 0, 0);
    EXPECT_EQ(accepted_count(), 0);
}

// A client that closes normally (FIN) is dropped by the next pass, although
// empty flushes to it go through; one that only talks stays.
TEST_F(Listeners, ClientThatClosesIsDroppedByTheNextPass)
{
    const int l = create_listener(0, 3);
    ASSERT_GE(l, 0);
    const int quits = connect_loopback(local_port(l));
    const int talks = client(local_port(l));
    ASSERT_GE(quits, 0);
    ASSERT_GE(talks, 0);
    network_pass();
    ASSERT_EQ(accepted_count(), 2);
    // The literal is split because a hex escape takes every hex digit after it, and 1C would be
    // swallowed. Incoming data must not be mistaken for a close.
    ASSERT_EQ(write(talks, "\x1a" "1C", 3), 3);
    close(quits);
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    // Waits at most about 200 * 10 ms = 2 s and stops as soon as a client is dropped.
    for (int i = 0; i < 200 && accepted_count() == 2; i++) {
        usleep(10000);
        broadcast("", 0, 3);
        network_pass();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(accepted_count(), 1);
    EXPECT_EQ(count_of(log, "Client disconnected 127.0.0.1:"), 1u) << log;
    network_pass();
    EXPECT_EQ(accepted_count(), 1);
    broadcast("\x1a" "2", 2, 3);
    EXPECT_EQ(read_for(talks, 2, 1000), "\x1a" "2");
}

// The kernel picks the port, so no fixed number can clash with the machine. The holder is
// listening, so its SO_REUSEADDR does not let a second listener share the port.
TEST_F(Listeners, PortInUseFails)
{
    const int held = listen_loopback(0);
    ASSERT_GE(held, 0);
    fds.push_back(held);
    EXPECT_EQ(create_listener(local_port(held), 2), -1);
}

TEST_F(Listeners, EndOfRunDropsClientsKeepsListeners)
{
    const int l = create_listener(0, 1);
    ASSERT_GE(l, 0);
    const uint16_t port = local_port(l);
    const int c1 = client(port);
    ASSERT_GE(c1, 0);
    network_pass();
    ASSERT_EQ(accepted_count(), 1);
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    disconnect_all_clients();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted_count(), 0);
    EXPECT_NE(log.find("Client disconnected 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find(" (avr-strict)\n"), std::string::npos);
    EXPECT_EQ(read_for(c1, 1, 300), "") << "the dropped client sees its connection end";

    // A client waiting in the backlog is accepted at the next pass.
    const int c2 = client(port);
    ASSERT_GE(c2, 0);
    // verbose is still on, so this capture only keeps the connection message out of the test
    // output.
    testing::internal::CaptureStderr();
    network_pass();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted_count(), 1);
    broadcast("*AB;\r\n", 6, 1);
    EXPECT_EQ(read_for(c2, 6, 300), "*AB;\r\n");
}

// Descriptors of 1024 and above have no place in the table: such sockets are
// closed (and said so), never entered past the table's end.
TEST_F(Listeners, DescriptorBeyondTheTableIsClosed)
{
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit raised = old;
    // Raises the soft limit to 1200 but not past the hard one: a hard limit of 4096 gives 1200,
    // while one of 1024 stays below and skips the test.
    if (raised.rlim_cur < 1200)
        raised.rlim_cur = std::min<rlim_t>(1200, raised.rlim_max);
    if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot open 1200 descriptors here";
    const int l = create_listener(0, 3);
    ASSERT_GE(l, 0);
    const int c = client(local_port(l));
    ASSERT_GE(c, 0);
    std::vector<int> fillers;
    // open() returns the lowest free number, so once a filler reaches TCP_CLIENTS_MAX all lower
    // ones are taken and the next accepted or created socket lands beyond the table. The listener
    // and client are made earlier to keep low numbers.
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        fillers.push_back(fd);
        if (fd >= TCP_CLIENTS_MAX)
            break;
    }
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    network_pass();
    const int l2 = create_listener(0, 2);
    std::string log = testing::internal::GetCapturedStderr();
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(accepted_count(), 0);
    EXPECT_NE(log.find("No room for another client, closing 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(l2, -1);
    EXPECT_NE(log.find("has no place in the client table"), std::string::npos) << log;
    EXPECT_EQ(read_for(c, 1, 1000), "") << "the client sees its connection closed";
}

TEST_F(Listeners, CleanupReleasesEverything)
{
    const int l = create_listener(0, 2);
    ASSERT_GE(l, 0);
    // Puts a push client beside the accepted one, so cleanup() has both kinds of record to clear.
    ASSERT_GE(create_push_client("127.0.0.1", 9, 3), 0);
    ASSERT_GE(client(local_port(l)), 0);
    network_pass();
    // These are heap copies because cleanup() takes the strings away, and a literal could not be
    // freed.
    settings.stats_json = strdup("stats.json");
    settings.file_input = strdup("samples.bin");
    settings.stats_prometheus = strdup("tarvik_adsb.prom");
    cleanup();
    EXPECT_EQ(settings.stats_json, nullptr);
    EXPECT_EQ(settings.stats_prometheus, nullptr);
    EXPECT_EQ(settings.file_input, nullptr);
    for (int i = 0; i < TCP_CLIENTS_MAX; i++)
        ASSERT_EQ(tcp_clients[i], nullptr) << i;
    EXPECT_EQ(connect_loopback(local_port(l)), -1) << "the listener is closed";
}

// Of four broadcasts only the first may appear: the second and third have other formats, and the
// fourth comes after write_stdout is cleared. The capture encloses start and stop so that it sees
// all the output.
TEST_F(Listeners, TkavrGoesToStandardOutputOnlyWhenEnabled)
{
    settings.write_stdout = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(stdout_output_start());
    broadcast("*01;\r\n", 6, 2);
    broadcast("*02;\r\n", 6, 0);
    broadcast("\x1a" "2", 2, 3);
    settings.write_stdout = 0;
    broadcast("*03;\r\n", 6, 2);
    stdout_output_stop(); // all written before it returns
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "*01;\r\n");
}

// Broadcasts from another thread while the main thread accepts and drops
// clients: the table lock keeps the two apart (also run under ThreadSanitizer).
class BroadcastThreads : public Listeners {};

TEST_F(BroadcastThreads, BroadcastWhileClientsComeAndGo)
{
    const int l = create_listener(0, 3);
    ASSERT_GE(l, 0);
    const uint16_t port = local_port(l);
    std::atomic<bool> stop{false};
    const std::string data = beast_stream(10);
    // Nothing between here and join() may return early, so the loop has no ASSERT: destroying a
    // thread that is still joinable terminates the process.
    std::thread sender([&] {
        while (!stop.load())
            broadcast(data.data(), (uint32_t)data.size(), 3);
    });
    for (int round = 0; round < 20; round++) {
        int c[3];
        for (int &fd : c)
            fd = connect_loopback(port);
        network_pass();
        for (int fd : c)
            close_with_reset(fd);
        // Rounds 4, 9, 14 and 19 also drop clients from the main thread, while the sender may be
        // walking the same table.
        if (round % 5 == 4)
            disconnect_all_clients();
    }
    stop.store(true);
    // The sender must be finished before the closing check, so that the last broadcast and the
    // count see a table nobody else changes.
    sender.join();
    usleep(20000);
    broadcast(data.data(), (uint32_t)data.size(), 3);
    EXPECT_EQ(accepted_count(), 0);
}

} // namespace
