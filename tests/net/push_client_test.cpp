// Push clients: connecting, losing the server, retrying, failing to connect
// and failing to resolve, over real loopback sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net.h"
#include "net_internal.h"
#include "net_test_support.h"
#include "settings.h"

namespace {

class PushClients : public testing::Test {
protected:
    void SetUp() override
    {
        socket_layer_start();
        settings = adsb_settings_defaults;
        settings.write_stdout = 0;
        settings.verbose = 1;
        tcp_clients_reset();
    }
    void TearDown() override
    {
        cleanup();
        settings = adsb_settings_defaults;
    }
    // One pass with its messages.
    std::string pass()
    {
        testing::internal::CaptureStderr();
        network_pass();
        return testing::internal::GetCapturedStderr();
    }
};

int accept_within(int listener, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = accept4(listener, (sockaddr *)&a, &len, SOCK_NONBLOCK);
        if (fd >= 0)
            return fd;
        usleep(10000);
    }
    return -1;
}

TEST_F(PushClients, ConnectsLosesServerAndReconnectsAfterTwelvePasses)
{
    int server = listen_loopback(0);
    ASSERT_GE(server, 0);
    const uint16_t port = local_port(server);
    ASSERT_GE(create_push_client("127.0.0.1", port, 3), 0);
    tcp_client *c = find_push_client();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, TCP_DISCONNECTED);
    EXPECT_EQ(c->retry_ticks, 11);

    EXPECT_EQ(pass(), "");
    EXPECT_EQ(find_push_client()->state, TCP_CONNECTING);
    const std::string connected = "Push client connected to 127.0.0.1:" +
                                  std::to_string(port) + " (beast)\n";
    EXPECT_EQ(pass(), connected);
    c = find_push_client();
    EXPECT_EQ(c->state, TCP_CONNECTED);

    int conn = accept_within(server, 1000);
    ASSERT_GE(conn, 0);
    broadcast("\x1a" "2", 2, 3);
    EXPECT_EQ(read_for(conn, 2, 1000), "\x1a" "2");

    // The server goes away with a reset: the next send fails.
    close_with_reset(conn);
    close(server);
    usleep(20000);
    testing::internal::CaptureStderr();
    broadcast("\x1a" "3", 2, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Push client disconnected from 127.0.0.1:" + std::to_string(port) + " (beast)\n");
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);

    server = listen_loopback(port);
    ASSERT_GE(server, 0);
    for (int i = 1; i <= 11; i++) {
        pass();
        ASSERT_EQ(find_push_client()->state, TCP_DISCONNECTED) << "pass " << i;
    }
    pass();
    EXPECT_EQ(find_push_client()->state, TCP_CONNECTING) << "the twelfth pass reconnects";
    EXPECT_EQ(pass(), connected);
    conn = accept_within(server, 1000);
    ASSERT_GE(conn, 0);
    broadcast("\x1a" "1", 2, 3);
    EXPECT_EQ(read_for(conn, 2, 1000), "\x1a" "1");
    close(conn);
    close(server);
}

TEST_F(PushClients, RefusedConnectionIsNotReportedAsConnected)
{
    const int probe = listen_loopback(0);
    ASSERT_GE(probe, 0);
    const uint16_t port = local_port(probe);
    close(probe); // nothing listens there now
    ASSERT_GE(create_push_client("127.0.0.1", port, 2), 0);
    std::string log;
    log += pass();
    usleep(20000);
    log += pass();
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED) << "the refusal is seen";
    for (int i = 0; i < 30; i++) {
        log += pass();
        usleep(1000);
        ASSERT_NE(find_push_client()->state, TCP_CONNECTED);
    }
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    // Every refused attempt says why; attempts come every twelfth pass.
    const std::string why = "Push client cannot connect to 127.0.0.1:" + std::to_string(port) +
                            " (tkavr): " + strerror(ECONNREFUSED) + "\n";
    EXPECT_EQ(log.substr(0, why.size()), why);
    EXPECT_GE(count_of(log, why), 2u) << log;
    EXPECT_EQ(count_of(log, "Push client cannot connect"), count_of(log, why)) << log;
    // Nothing is sent to a client that is not connected.
    broadcast("*00;\r\n", 6, 2);
    EXPECT_NE(find_push_client()->state, TCP_CONNECTED);
    // A client that never connected is not reported as disconnected.
    testing::internal::CaptureStderr();
    disconnect_all_clients();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);
}

// A server that ends the connection normally (FIN) is noticed by the next
// pass even when no frames flow (an empty flush to it still succeeds), and
// is connected again twelve passes later.
TEST_F(PushClients, ServerThatClosesIsNoticedWithoutFrames)
{
    const int server = listen_loopback(0);
    ASSERT_GE(server, 0);
    const uint16_t port = local_port(server);
    ASSERT_GE(create_push_client("127.0.0.1", port, 2), 0);
    pass();
    pass();
    ASSERT_EQ(find_push_client()->state, TCP_CONNECTED);
    int conn = accept_within(server, 1000);
    ASSERT_GE(conn, 0);
    close(conn);
    std::string log;
    for (int i = 0; i < 200 && find_push_client()->state == TCP_CONNECTED; i++) {
        usleep(10000);
        broadcast("", 0, 2);
        log += pass();
    }
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);
    EXPECT_EQ(log, "Push client disconnected from 127.0.0.1:" + std::to_string(port) + " (tkavr)\n");
    for (int i = 1; i <= 11; i++)
        pass();
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);
    pass();
    pass();
    EXPECT_EQ(find_push_client()->state, TCP_CONNECTED);
    conn = accept_within(server, 1000);
    EXPECT_GE(conn, 0);
    close(conn);
    close(server);
}

// A server whose accept queue is full lets a connection hang half-open: the
// attempt is given up after twelve passes and a new one made at once.
TEST_F(PushClients, ConnectionThatNeverCompletesIsRetried)
{
    const int server = listen_loopback(0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(listen(server, 0), 0);
    const uint16_t port = local_port(server);
    int fillers[4];
    for (int &f : fillers) {
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(f, (const sockaddr *)&a, sizeof a);
    }
    usleep(50000);
    ASSERT_GE(create_push_client("127.0.0.1", port, 3), 0);
    pass(); // the attempt
    if (pass() != "" || find_push_client()->state != TCP_CONNECTING) {
        for (int f : fillers)
            close(f);
        close(server);
        GTEST_SKIP() << "this kernel completed the connection despite the full queue";
    }
    for (int i = 3; i <= 12; i++) {
        pass();
        ASSERT_EQ(find_push_client()->state, TCP_CONNECTING) << "pass " << i;
    }
    EXPECT_EQ(find_push_client()->retry_ticks, 11);
    // The thirteenth pass is the twelfth after the attempt: given up, tried again.
    pass();
    EXPECT_EQ(find_push_client()->state, TCP_CONNECTING);
    EXPECT_EQ(find_push_client()->retry_ticks, 0);
    for (int f : fillers)
        close(f);
    close(server);
}

// Look-ups run on threads of their own (also run under ThreadSanitizer).
class PushLookupThreads : public PushClients {};

// Waits until the look-up of c, if any, has its answer.
void wait_lookup_answer(const tcp_client *c)
{
    for (int i = 0; i < 10000 && c->lookup && c->lookup->state.load() == LOOKUP_RUNNING; i++)
        usleep(1000);
}

TEST_F(PushLookupThreads, UnresolvableHostIsRetriedEveryTwelfthPass)
{
    // A label longer than 63 characters fails in the resolver itself, with no
    // name server asked.
    const std::string host = std::string(64, 'a') + ".invalid";
    ASSERT_GE(create_push_client(host.c_str(), 30005, 2), 0);
    const std::string message = "Error resolving host: " + host + "\n";
    // The passes that start a look-up, and those that report its failure.
    std::vector<int> starts, reports;
    for (int i = 1; i <= 40; i++) {
        wait_lookup_answer(find_push_client());
        if (pass() == message)
            reports.push_back(i);
        if (find_push_client()->lookup)
            starts.push_back(i);
    }
    EXPECT_EQ(starts, (std::vector<int>{1, 13, 25, 37}));
    EXPECT_EQ(reports, (std::vector<int>{2, 14, 26, 38}));
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);
}

TEST_F(PushLookupThreads, HostNameIsResolvedOffTheMainThread)
{
    const int server = listen_loopback(0);
    ASSERT_GE(server, 0);
    const uint16_t port = local_port(server);
    ASSERT_GE(create_push_client("localhost", port, 0), 0);
    std::string log;
    for (int i = 0; i < 200 && find_push_client()->state != TCP_CONNECTED; i++) {
        log += pass();
        usleep(10000);
    }
    EXPECT_EQ(find_push_client()->state, TCP_CONNECTED) << log;
    EXPECT_EQ(log, "Push client connected to localhost:" + std::to_string(port) + " (avr)\n");
    close(server);
}

TEST_F(PushClients, EndOfRunDisconnectsWhateverTheState)
{
    const int server = listen_loopback(0);
    ASSERT_GE(server, 0);
    ASSERT_GE(create_push_client("127.0.0.1", local_port(server), 1), 0);
    pass();
    pass();
    ASSERT_EQ(find_push_client()->state, TCP_CONNECTED);
    const int conn = accept_within(server, 1000);
    ASSERT_GE(conn, 0);
    testing::internal::CaptureStderr();
    disconnect_all_clients();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(find_push_client()->state, TCP_DISCONNECTED);
    EXPECT_NE(log.find("Push client disconnected from 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(read_for(conn, 1, 1000), "") << "the server sees the connection end";
    close(conn);
    close(server);
}

} // namespace
