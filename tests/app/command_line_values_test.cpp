// What the command line stores: settings, derived values, push clients and
// listeners, parsed in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_line.h"
#include "command_line_fixture.h"
#include "net.h"
#include "settings.h"
#include "write_frame.h"

namespace {

// n different ports of 127.0.0.1, free when asked.
std::vector<std::string> free_ports(int n)
{
    // The sockets stay open until the last port is chosen, so the kernel cannot hand out the same
    // port twice.
    std::vector<int> held;
    std::vector<std::string> ports;
    for (int i = 0; i < n; i++) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // A failed call adds no port, so the result can be shorter than n. The caller has to check
        // its size.
        if (bind(s, (const sockaddr *)&a, sizeof a) == 0 &&
            getsockname(s, (sockaddr *)&a, &len) == 0)
            ports.push_back(std::to_string(ntohs(a.sin_port)));
        held.push_back(s);
    }
    // None of these sockets listened or connected, so their ports can be bound again at once.
    for (int s : held)
        close(s);
    return ports;
}

// Runs the parser inside the test process and then reads the globals it fills: settings,
// format_active and tcp_clients. No -h is needed, because an accepted command line returns
// COMMAND_LINE_RUN. Settings last from one parse() to the next within a test, so a case that has
// to begin from the defaults calls reset() first.
class CommandLineValues : public CommandLineFixture {
protected:
    // Parses the options (without -h) and expects them to be accepted. The
    // derived flush interval starts again from its default each time.
    static void parse(std::initializer_list<const char *> options)
    {
        settings.flush_interval = adsb_settings_defaults.flush_interval;
        // Element 0 takes the place of the program name, and the options begin at index 1.
        std::vector<std::string> store = {"tarvik_adsb"};
        for (const char *o : options)
            store.push_back(o);
        // Pointers are taken only when store is complete, since a push_back that moves the strings
        // would leave earlier ones dangling. The strings end with this call, so texts read from
        // settings afterwards have to be the parser's own copies.
        std::vector<char *> argv;
        for (std::string &s : store)
            argv.push_back(s.data());
        // The closing null is not counted: argc comes from store, not from argv.
        argv.push_back(nullptr);
        // A failed ASSERT leaves only this helper, so the test that called it continues with its
        // own checks.
        ASSERT_EQ(parse_command_line((int)store.size(), argv.data()), COMMAND_LINE_RUN);
    }
    // Skips empty slots and keeps slot order, which the tests compare with the order of the
    // options. The pointers still belong to tcp_clients.
    static std::vector<tcp_client *> records()
    {
        std::vector<tcp_client *> r;
        for (tcp_client *c : tcp_clients)
            if (c)
                r.push_back(c);
        return r;
    }
};

TEST_F(CommandLineValues, NoOptionsGiveTheDefaults)
{
    parse({});
    EXPECT_EQ(settings.mlat_freq, 12u);
    EXPECT_EQ(settings.autogain, 1);
    EXPECT_EQ(settings.gain, 21u);
    EXPECT_EQ(settings.preamble_filter, 4.0f);
    // A negative target means that CPU control is off.
    EXPECT_LT(settings.cpu_target, 0.0f);
    EXPECT_EQ(settings.fec_bits, 1u);
    EXPECT_EQ(settings.whitelist_threshold, 5u);
    EXPECT_EQ(settings.timeout, 60u);
    // Bits 24 to 31 are set, the same list that the help text gives as the default for -D.
    EXPECT_EQ(settings.ignore_df_bitset, 0xFF000000u);
    EXPECT_EQ(settings.flush_interval, 60000);
    EXPECT_EQ(settings.write_stdout, 1);
    EXPECT_EQ(format_active[2], 1) << "TKAVR to standard output";
    EXPECT_EQ(format_active[0] + format_active[1] + format_active[3], 0);
    EXPECT_TRUE(records().empty());
}

// A rate of 24 turns packing on without -p, and packing lowers the hard limit from 95 to 90. The
// flush interval follows the rate at 5000 per MHz: 12 gives 60000, 20 gives 100000 and 24 gives
// 120000.
TEST_F(CommandLineValues, RatePackingAndCpuLimit)
{
    parse({"-m", "24"});
    EXPECT_EQ(settings.packing, 1);
    EXPECT_EQ(settings.cpu_target_hard_limit, 90.0f);
    EXPECT_EQ(settings.flush_interval, 120000);
    // Packing and the limit from the rate of 24 must not be what the next block sees.
    reset();
    parse({"-m", "20"});
    EXPECT_EQ(settings.packing, 0);
    EXPECT_EQ(settings.cpu_target_hard_limit, 95.0f);
    EXPECT_EQ(settings.flush_interval, 100000);
    reset();
    testing::internal::CaptureStderr();
    // The target comes before -p and -v, yet it is cut to 90 and the notice follows the version
    // line. The limit is thus applied after the whole command line has been read.
    parse({"-C", "95", "-p", "-v"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvik_adsb v2.2-RC31\nPacking is active, limiting CPU target to 90 %\n");
    EXPECT_EQ(settings.cpu_target, 90.0f);
    reset();
    testing::internal::CaptureStderr();
    // 80 is already under the packing limit of 90, so it stays and no notice appears.
    parse({"-C", "80", "-m", "24", "-v"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvik_adsb v2.2-RC31\n");
    EXPECT_EQ(settings.cpu_target, 80.0f);
}

TEST_F(CommandLineValues, NumbersAndPrefixes)
{
    // The serial number has its top bit set, so it would not fit a signed 64-bit value. The plain
    // gain of 7 also has to switch automatic gain off.
    parse({"-f", "0x2", "-w", "0b101", "-s", "0xFEDCBA9876543210", "-t", "0", "-g", "7"});
    EXPECT_EQ(settings.fec_bits, 2u);
    EXPECT_EQ(settings.whitelist_threshold, 5u);
    EXPECT_EQ(settings.serial_number, 0xFEDCBA9876543210ull);
    EXPECT_EQ(settings.timeout, 0u);
    EXPECT_EQ(settings.gain, 7u);
    EXPECT_EQ(settings.autogain, 0);
    // Runs on top of the settings above, so it shows that auto switches automatic gain back on
    // after a fixed value.
    parse({"-g", "auto", "-s", "0"});
    EXPECT_EQ(settings.autogain, 1);
    EXPECT_EQ(settings.serial_number, 0u);
}

// Two halves are needed to tell the rule apart: rounding up would give 3 and 4, while rounding to
// even gives 2 and 4.
TEST_F(CommandLineValues, NonCrcFilterRoundsHalvesToEven)
{
    parse({"-P", "60.4"});
    EXPECT_EQ(settings.non_crc_preamble_filter, 60);
    parse({"-P", "2.5"});
    EXPECT_EQ(settings.non_crc_preamble_filter, 2);
    parse({"-P", "3.5"});
    EXPECT_EQ(settings.non_crc_preamble_filter, 4);
}

// Each -D replaces the whole set instead of adding to it. Format 17 is gone after "0,4,31", and
// the first parse already drops the default formats 24 to 31.
TEST_F(CommandLineValues, IgnoredDownlinkFormatsStartEmptyEachTime)
{
    parse({"-D", "17"});
    EXPECT_EQ(settings.ignore_df_bitset, 1u << 17);
    parse({"-D", "0,4,31"});
    EXPECT_EQ(settings.ignore_df_bitset, (1u << 0) | (1u << 4) | (1u << 31));
    parse({"-D", "NONE"});
    EXPECT_EQ(settings.ignore_df_bitset, 0u);
    parse({"-D", "0x11"});
    EXPECT_EQ(settings.ignore_df_bitset, 1u << 17);
    parse({"-D", "\"none\""});
    EXPECT_EQ(settings.ignore_df_bitset, 0u);
    // Puts a bit into the set first, so that the zero checked below cannot be left over from the
    // "none" before it.
    parse({"-D", "5"});
    parse({"-D", ""});
    EXPECT_EQ(settings.ignore_df_bitset, 0u);
}

TEST_F(CommandLineValues, AutogainLevelsAndTexts)
{
    // The low level starts with a minus sign and is still taken as the argument of -G. The x after
    // 40 is dropped, and of a repeated text option the last one counts.
    parse({"-G", "-3.5:40x:12.5", "-R", "snr", "-F", "one", "-F", "two", "-S", "s.json",
           "-M", "a.prom", "-M", "m.prom"});
    // These values have exact binary forms, so comparing floats for equality is sound here.
    EXPECT_EQ(settings.autogain_low_threshold, -3.5f);
    EXPECT_EQ(settings.autogain_high_threshold, 40.0f);
    EXPECT_EQ(settings.autogain_percent, 12.5f);
    EXPECT_EQ(settings.rssi_mode, 1);
    EXPECT_STREQ(settings.file_input, "two");
    EXPECT_STREQ(settings.stats_json, "s.json");
    EXPECT_STREQ(settings.stats_prometheus, "m.prom");
}

// The word is accepted in place of a host but creates no record. With standard output off and no
// client, none of the four formats is active, unlike the default case, where format 2 is.
TEST_F(CommandLineValues, StdoutOffAddsNoClient)
{
    parse({"-c", "stdout_off"});
    EXPECT_EQ(settings.write_stdout, 0);
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(format_active[f], 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(CommandLineValues, PushClientScanForms)
{
    parse({"-c", "host.example", "-c", "10.0.0.1:30005:BEAST", "-c", "h3:65535",
           "-c", "h4:abc:beast", "-c", "h5'x:1:avr"});
    const std::vector<tcp_client *> r = records();
    // Has to stop the test on a mismatch, because the loop below indexes wants by the same count.
    ASSERT_EQ(r.size(), 5u);
    // Kind 10 goes with format index 2, used when no format is read, and kind 11 with index 3 for
    // beast. A port that is absent or cannot be read becomes 47806.
    struct want {
        const char *host;
        uint16_t port;
        uint32_t kind;
    } wants[] = {{"host.example", 47806, 10},
                 {"10.0.0.1", 30005, 11},
                 {"h3", 65535, 10},
                 {"h4", 47806, 10},  // the scan stops at the port, so no format
                 {"h5", 47806, 10}}; // and at the quote
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_STREQ(r[i]->host, wants[i].host) << i;
        EXPECT_EQ(r[i]->port, wants[i].port) << i;
        EXPECT_EQ(r[i]->kind, wants[i].kind) << i;
        // Parsing only records the client; no connection has been made yet.
        EXPECT_EQ(r[i]->state, TCP_DISCONNECTED);
        EXPECT_EQ(r[i]->retry_ticks, 11);
        EXPECT_EQ(r[i]->listener, nullptr);
    }
    // Adding a push client turns standard output off, and the formats of all five clients together
    // leave just 2 and 3 active.
    EXPECT_EQ(settings.write_stdout, 0);
    EXPECT_EQ(format_active[2], 1);
    EXPECT_EQ(format_active[3], 1);
    EXPECT_EQ(format_active[0] + format_active[1], 0);
}

// The longest host accepted: with its terminating null it takes 100 bytes. The command line cases
// refuse a host of 100 characters.
TEST_F(CommandLineValues, HostOf99CharactersIsKeptWhole)
{
    const std::string host(99, 'h');
    // The temporary string lives until the whole call has ended, so the pointer is good while
    // parse() copies it.
    parse({"-c", (host + ":30005:beast").c_str()});
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(std::string(records()[0]->host), host);
    EXPECT_EQ(records()[0]->port, 30005);
    EXPECT_EQ(records()[0]->kind, 11u);
}

// Builds its own argument array because parse() takes a fixed list that cannot grow in a loop. It
// is the accepted side of the limit; the command line cases refuse the twenty-first client.
TEST_F(CommandLineValues, TwentyPushClientsAreAccepted)
{
    std::vector<std::string> a = {"tarvik_adsb"};
    for (int i = 0; i < 20; i++) {
        a.push_back("-c");
        a.push_back("127.0.0.1:" + std::to_string(41000 + i));
    }
    std::vector<char *> argv;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(parse_command_line((int)a.size(), argv.data()), COMMAND_LINE_RUN);
    EXPECT_EQ(records().size(), 20u);
}

// The parser opens these listeners for real, so the ports must be free at this moment. A port
// without a format gets kind 2, and beast gets kind 3.
TEST_F(CommandLineValues, Listeners)
{
    const std::vector<std::string> ports = free_ports(2);
    ASSERT_EQ(ports.size(), 2u);
    const std::string &tkavr = ports[0], &beast = ports[1];
    parse({"-l", tkavr.c_str(), "-l", (beast + ":beast").c_str()});
    const std::vector<tcp_client *> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->kind, 2u);
    EXPECT_EQ(r[1]->kind, 3u);
    EXPECT_STREQ(r[0]->host, "0.0.0.0");
    EXPECT_EQ(std::to_string(r[0]->port), tkavr);
    EXPECT_EQ(std::to_string(r[1]->port), beast);
    // A listener counts as connected straight after parsing, whereas a push client starts out
    // disconnected.
    EXPECT_EQ(r[0]->state, TCP_CONNECTED);
    EXPECT_EQ(settings.write_stdout, 0);
    EXPECT_EQ(format_active[2], 1);
    EXPECT_EQ(format_active[3], 1);
}

} // namespace
