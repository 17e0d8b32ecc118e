// The command line of the built program: arguments -> exit status and the
// exact text on standard error. Every case stops at -h or at an error, so no
// case reaches a receiver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Starts the built program once per case as a child process and compares its exit status, standard
// error and standard output with exact expected values. Most cases are rows of one table. Each
// row's arguments go through run(), which forks, drains both output pipes and reports how the
// child ended. The expected messages are put together from the shared version and help texts, so a
// change in either text is made in one place. The port cases at the end first find a free port,
// because the program already binds listeners while it reads its arguments.
const std::string program = TARVIK_BINARY_DIR "/app/tarvik_adsb";

// Expected once for each -v, at the point where the option is read, and once for --version, which
// then ends the program with status 0.
const std::string version = "tarvik_adsb v2.2-RC31\n";
// The first line equals version, so "-v -v -h" shows that line three times: twice for the options
// and once as the head of the help.
const std::string help =
    "tarvik_adsb v2.2-RC31\n"
    "A High Performance ADSB/Mode-S decoder for Tarvik\n"
    "Options:\n"
    " -s <serial_number>         Device serial number\n"
    " -t <timeout>               Aircraft timeout in seconds (default: 60)\n"
    " -g <rf_gain>               RF gain: 0..21 or auto (default: auto)\n"
    " -f <bits>                  Forward Error Correction (FEC) bits (default: 1)\n"
    " -e <preamble_filter>       Preamble filter : 1..60 (default: 4)\n"
    " -C <target>                CPU processing time target (percentage): 5..95 (default: "
    "disabled) (adjusts preamble filter while running)\n"
    " -E <max_preamble_filter>   Maximum preamble filter when using CPU target 1..60 (default: "
    "60)\n"
    " -P <non_crc_preamble_filter> non-CRC Preamble filter: 1..preamble_filter (default: "
    "disabled)\n"
    " -w <whitelist_threshold>   Whitelist threshold: 1..20 (default: 5)\n"
    " -c <host>:<port>[:format]  Add a Push Client\n"
    " -l <port>[:format]         Add a Listener\n"
    " -m <mlat_freq>             MLAT frequency in MHz: 12, 20 or 24 (Tarvik Z7 only)\n"
    " -n                         Enable Verbatim mode\n"
    " -x                         Enable DX mode\n"
    " -r                         Reduce the IF bandwidth to 4 MHz\n"
    " -R <rssi_mode>             RSSI mode: snr (ref = 42 dB), rms (default: rms)\n"
    " -D <comma separated list or \"none\">  ignore these DF types (default: "
    "24,25,26,27,28,29,30,31)\n"
    " -b                         Enable Bias-Tee\n"
    " -p                         Enable Bit Packing\n"
    " -v                         Verbose mode\n"
    " -h                         Display this help screen\n"
    "Available output formats:\n"
    " * AVR        - Raw AVR format\n"
    " * AVR-STRICT - Raw AVR format with only CRC valid frames\n"
    " * TKAVR      - Raw Tarvik AVR format\n"
    " * Beast      - Raw Beast Binary format\n";

// Takes the option letter and its argument joined by one space, with the argument exactly as it
// was passed. An argument that itself begins with a space therefore gives two: "-l  -4294967295".
// The -2 is part of the text; the exit status in these cases is 1.
std::string arg_error(const std::string &option_and_arg)
{
    return "argument error: '" + option_and_arg + "' TARVIK_ERROR_INVALID_PARAM (-2)\n" + help;
}

// A status of -1 matches no row of the table, so a child that was killed or never started cannot
// pass as a success or as an expected error.
struct run_result {
    int status = -1; // exit status, or -1 when killed or not run
    std::string out;
    std::string err;
};

// Runs the program with args; kills it after 20 seconds.
run_result run(const std::vector<std::string> &args)
{
    run_result r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return r;
    // Both pipes have to exist before the fork, since the child inherits its ends from here.
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptors 1 and 2 survive execv, so the new program writes into the pipes without
        // knowing about them.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Once duplicated, the original descriptors are surplus. Closing them leaves 1 and 2 as
        // the child's sole write ends, and the parent sees end of file as soon as those close.
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        // The array borrows its pointers from program and args. They stay valid in the child's
        // copy of memory until execv replaces it. The casts are there because execv takes pointers
        // to non-const char.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips exit handlers and does not flush stdio
        // buffers copied from the test process, which would otherwise be written twice. No case
        // expects 127.
        _exit(127);
    }
    // The parent must give up its write ends. While it holds them the reads never reach end of
    // file, and each run would last until the time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both streams are watched together: a child that fills one pipe would block for good if the
    // parent were waiting on the other.
    pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // Grows only when a poll times out, so the limit of 20000 stands for 200 quiet polls of 100
    // ms. Polls that return data add nothing.
    int waited_ms = 0;
    while (open_fds > 0 && waited_ms < 20000) {
        const int n = poll(p, 2, 100);
        if (n == 0) {
            waited_ms += 100;
            continue;
        }
        for (int i = 0; i < 2; i++) {
            // A finished stream has descriptor -1, which poll ignores. POLLHUP counts as readable
            // because a closed write end may be reported without POLLIN; the read then returns 0
            // and ends the stream.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t got = read(p[i].fd, buf, sizeof buf);
            // Zero is end of file and a negative value an error. Either way the stream is finished
            // and leaves the count.
            if (got <= 0) {
                close(p[i].fd);
                // Keeps poll from watching the closed descriptor and the cleanup below from
                // closing it a second time.
                p[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)got);
            }
        }
    }
    // A stream still open here means that the time limit was reached. Without the kill, waitpid
    // below could block for as long as the child runs.
    if (open_fds > 0)
        kill(pid, SIGKILL);
    for (pollfd &q : p)
        if (q.fd >= 0)
            close(q.fd);
    int status = 0;
    // Collects the child even after a kill, so that no zombie process is left behind by a case.
    waitpid(pid, &status, 0);
    // Both conditions are needed: the child ended by itself, and its output was read to the end.
    // Otherwise status stays -1.
    if (WIFEXITED(status) && open_fds == 0)
        r.status = WEXITSTATUS(status);
    return r;
}

// One row of the table. args leaves out the program name, which run() adds, and err is the whole
// expected text, not a part of it. Standard output has no field because it must be empty in every
// case.
struct cli_case {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// Uses ports 40000 to 40020. The expected error names port 40020, the last one, which shows that
// the first twenty clients were accepted.
std::vector<std::string> twenty_one_push_clients()
{
    std::vector<std::string> a;
    for (int i = 0; i < 21; i++) {
        a.push_back("-c");
        a.push_back("127.0.0.1:" + std::to_string(40000 + i));
    }
    return a;
}

// Must stay below program, version and help: these objects are initialised in order of definition,
// and the rows copy the strings. A row that expects status 0 needs -h, --help or --version to stop
// the program. Several values sit where a careless conversion would pass: 4294967296 cut to 32
// bits is gain 0, and -4294967295 is port 1. The -P rows test the rounded value: 0.6 becomes 1 and
// is accepted, 0.4 becomes 0 and is refused.
const cli_case cases[] = {
    {"help", {"-h"}, 0, help},
    {"verbose_twice", {"-v", "-v", "-h"}, 0, version + version + help},
    {"non_option_arguments_ignored", {"extra", "-h", "more"}, 0, help},
    {"gain_bounds_and_auto", {"-g", "0", "-g", "21", "-g", "AUTO", "-h"}, 0, help},
    {"gain_22", {"-g", "22"}, 1, arg_error("-g 22")},
    {"gain_not_a_number", {"-g", "x"}, 1, arg_error("-g x")},
    {"gain_beyond_32_bits", {"-g", "4294967296"}, 1, arg_error("-g 4294967296")},
    {"fec_hex", {"-f", "0x2", "-h"}, 0, help},
    {"fec_010_is_ten", {"-f", "010"}, 1, arg_error("-f 010")},
    {"fec_bare_prefix", {"-f", "0x"}, 1, arg_error("-f 0x")},
    {"whitelist_binary", {"-w", "0b101", "-h"}, 0, help},
    {"whitelist_0", {"-w", "0"}, 1, arg_error("-w 0")},
    {"whitelist_21", {"-w", "21"}, 1, arg_error("-w 21")},
    {"serial_64_bit_hex", {"-s", "0x0123456789ABCDEF", "-s", "0", "-h"}, 0, help},
    {"serial_left_over", {"-s", "12z"}, 1, arg_error("-s 12z")},
    {"timeout_not_a_number", {"-t", "1.5"}, 1, arg_error("-t 1.5")},
    {"mlat_16", {"-m", "16"}, 1, arg_error("-m 16")},
    {"mlat_rates", {"-m", "12", "-m", "20", "-m", "24", "-h"}, 0, help},
    {"cpu_4", {"-C", "4"}, 1, arg_error("-C 4")},
    {"cpu_96", {"-C", "96"}, 1, arg_error("-C 96")},
    {"cpu_bounds", {"-C", "5", "-C", "95", "-h"}, 0, help},
    {"preamble_bounds", {"-e", "1", "-e", "60", "-E", "1", "-E", "60", "-h"}, 0, help},
    {"preamble_below_1", {"-e", "0.99"}, 1, arg_error("-e 0.99")},
    {"preamble_above_60", {"-E", "60.5"}, 1, arg_error("-E 60.5")},
    {"preamble_nan", {"-e", "nan"}, 1, arg_error("-e nan")},
    {"non_crc_rounding", {"-P", "60.4", "-P", "0.6", "-P", "2.5", "-h"}, 0, help},
    {"non_crc_0_4", {"-P", "0.4"}, 1, arg_error("-P 0.4")},
    {"non_crc_60_6", {"-P", "60.6"}, 1, arg_error("-P 60.6")},
    {"non_crc_nan", {"-P", "nan"}, 1, arg_error("-P nan")},
    {"rssi_modes", {"-R", "SNR", "-R", "rms", "-h"}, 0, help},
    {"rssi_unknown", {"-R", "db"}, 1, arg_error("-R db")},
    {"df_lists", {"-D", "none", "-D", "\"NONE\"", "-D", "0,4,31", "-D", "", "-h"}, 0, help},
    {"df_32", {"-D", "0,32"}, 1, arg_error("-D 0,32")},
    {"df_not_a_number", {"-D", "17,x"}, 1, arg_error("-D 17,x")},
    {"autogain_levels", {"-G", "-100:5:0", "-G", "30:64:100", "-h"}, 0, help},
    {"autogain_two_parts", {"-G", "30:64"}, 1, arg_error("-G 30:64")},
    {"autogain_empty_part", {"-G", "30:64:"}, 1, arg_error("-G 30:64:")},
    {"autogain_high_below_5", {"-G", "30:4.9:5"}, 1, arg_error("-G 30:4.9:5")},
    {"autogain_percent_above_100", {"-G", "30:64:101"}, 1, arg_error("-G 30:64:101")},
    {"autogain_percent_below_0", {"-G", "30:64:-1"}, 1, arg_error("-G 30:64:-1")},
    {"autogain_low_nan", {"-G", "nan:64:5"}, 1, arg_error("-G nan:64:5")},
    {"autogain_high_nan", {"-G", "30:NAN:5"}, 1, arg_error("-G 30:NAN:5")},
    {"autogain_percent_nan", {"-G", "30:64:nan(1)"}, 1, arg_error("-G 30:64:nan(1)")},
    {"b_is_ignored", {"-B", "7", "-h"}, 0, "-B is no longer used and will be ignored\n" + help},
    {"decimation_message_only_when_verbose",
     {"-d", "2", "-v", "-d", "2", "-h"},
     0,
     version + "Decimation is not supported in this version.\n" + help},
    {"flags", {"-n", "-x", "-b", "-p", "-r", "-h"}, 0, help},
    {"texts", {"-F", "a.bin", "-F", "b.bin", "-S", "s.json", "-h"}, 0, help},
    {"unknown_option",
     {"-z"},
     1,
     program + ": invalid option -- 'z'\nunknown argument '-? '\n" + help},
    {"long_help", {"--help"}, 0, help},
    {"long_help_after_options", {"-v", "-t", "5", "--help", "-z"}, 0, version + help},
    {"long_version", {"--version"}, 0, version},
    {"long_version_after_verbose", {"-v", "--version", "-h"}, 0, version + version},
    {"long_option_unknown",
     {"--verbose"},
     1,
     program + ": unrecognized option '--verbose'\nunknown argument '-? '\n" + help},
    {"long_form_as_an_option_argument", {"-F", "--help", "-h"}, 0, help},
    {"missing_argument",
     {"-v", "-t"},
     1,
     version + program + ": option requires an argument -- 't'\nunknown argument '-? '\n" + help},
    {"push_client_unknown_format", {"-c", "host:30005:bogus"}, 1,
     arg_error("-c host:30005:bogus")},
    {"push_client_format_without_hyphen", {"-c", "host:30005:avrstrict"}, 1,
     arg_error("-c host:30005:avrstrict")},
    {"push_client_forms",
     {"-c", "host", "-c", "host:30005:BEAST", "-c", "stdout_off", "-c", "h:1", "-c", "h:65535",
      "-c", std::string(99, 'h') + ":30005", "-h"},
     0, help},
    {"push_client_port_0", {"-c", "host:0"}, 1, arg_error("-c host:0")},
    {"push_client_port_65536", {"-c", "host:65536:beast"}, 1, arg_error("-c host:65536:beast")},
    {"push_client_port_99999", {"-c", "host:99999"}, 1, arg_error("-c host:99999")},
    {"push_client_port_negative", {"-c", "host:-4294967295"}, 1,
     arg_error("-c host:-4294967295")},
    {"push_client_host_of_100", {"-c", std::string(100, 'h') + ":30005"}, 1,
     arg_error("-c " + std::string(100, 'h') + ":30005")},
    {"push_client_host_of_100_alone", {"-c", std::string(100, 'h')}, 1,
     arg_error("-c " + std::string(100, 'h'))},
    {"twenty_one_push_clients", twenty_one_push_clients(), 1,
     arg_error("-c 127.0.0.1:40020")},
    {"listener_not_a_number", {"-l", "beast"}, 1, arg_error("-l beast")},
    {"listener_unknown_format", {"-l", "30005:json"}, 1, arg_error("-l 30005:json")},
    {"listener_port_0", {"-l", "0"}, 1, arg_error("-l 0")},
    {"listener_port_65536", {"-l", "65536:beast"}, 1, arg_error("-l 65536:beast")},
    {"listener_port_99999", {"-l", "99999"}, 1, arg_error("-l 99999")},
    {"listener_port_negative", {"-l", " -4294967295"}, 1, arg_error("-l  -4294967295")},
};

class CommandLine : public testing::TestWithParam<cli_case> {};

// Errors are compared as whole strings, so an extra, missing or reordered message fails the row
// just as a wrong one does.
TEST_P(CommandLine, StatusAndMessages)
{
    const cli_case &c = GetParam();
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "standard output carries frames only";
}

// Without the name function the tests would be numbered, and inserting a row would rename the ones
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<cli_case> &info) {
                             return std::string(info.param.name);
                         });

// A socket listening on a free port of 127.0.0.1, and that port.
int hold_free_port(std::string *port)
{
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel to choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure *port is left as it was, and the callers stop at their check for -1. A failed
    // socket call ends here too, because bind refuses descriptor -1.
    if (bind(held, (const sockaddr *)&a, sizeof a) != 0 || listen(held, 1) != 0) {
        close(held);
        return -1;
    }
    socklen_t len = sizeof a;
    // Replaces the zero port in the address with the one the kernel chose. len goes in as the size
    // of the buffer.
    getsockname(held, (sockaddr *)&a, &len);
    *port = std::to_string(ntohs(a.sin_port));
    // The caller owns the descriptor, and the port stays taken until it is closed.
    return held;
}

// The held socket stays open for the whole run, so the program's own bind must fail. It reports
// the port first and then the usual argument error, and never gets to the -h that follows.
TEST(CommandLinePorts, PortInUseIsAnArgumentError)
{
    std::string port;
    const int held = hold_free_port(&port);
    ASSERT_GE(held, 0);
    const run_result r = run({"-l", port + ":beast", "-h"});
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot bind to port " + port + "\n" + arg_error("-l " + port + ":beast"));
}

// The expected text follows the order of the arguments: version for -v, the listener line for -l,
// then the help.
TEST(CommandLinePorts, ListenerMessage)
{
    std::string port;
    const int held = hold_free_port(&port);
    ASSERT_GE(held, 0);
    close(held); // free again for the program
    const run_result r = run({"-v", "-l", port + ":beast", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, version + "Listening for beast clients on port " + port + "\n" + help);
}

} // namespace
