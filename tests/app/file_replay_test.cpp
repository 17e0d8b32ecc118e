// File input into push clients: a replay waits for its push client, and -T
// paces it at a multiple of the recording's own speed.
#include <gtest/gtest.h>

#include <pty.h>

#include "beast_parser.h"
#include "file_frames_support.h"
#include "live_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A server on 127.0.0.1 that takes one connection and reads it to its end,
// noting when each piece arrived.
class server {
public:
    explicit server(uint16_t port) : port_(port) {}
    ~server()
    {
        if (reader_.joinable())
            reader_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

    bool listen_now()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 1) != 0)
            return false;
        reader_ = std::thread([this] { read_all(); });
        return true;
    }

    // Waits for the end of the connection; the pieces with their arrival.
    bool wait_closed(double timeout_s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return closed_; });
    }
    std::vector<std::pair<clock_type::time_point, std::vector<uint8_t>>> pieces()
    {
        std::lock_guard<std::mutex> g(m_);
        return pieces_;
    }
    std::vector<uint8_t> bytes()
    {
        std::vector<uint8_t> all;
        for (auto &p : pieces())
            all.insert(all.end(), p.second.begin(), p.second.end());
        return all;
    }

private:
    void read_all()
    {
        // A program that never connects leaves after a while.
        pollfd pl = {listen_fd_, POLLIN, 0};
        const int fd = poll(&pl, 1, 20000) == 1 ? accept(listen_fd_, nullptr, nullptr) : -1;
        uint8_t buf[65536];
        while (fd >= 0) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> g(m_);
            pieces_.push_back({clock_type::now(), std::vector<uint8_t>(buf, buf + n)});
        }
        if (fd >= 0)
            close(fd);
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        cv_.notify_all();
    }

    uint16_t port_;
    int listen_fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<clock_type::time_point, std::vector<uint8_t>>> pieces_;
    bool closed_ = false;
};

class FileReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = live::temp_dir("replay");
        scene = file_frames::render_scene(12000000, 2.0, 20, 9);
        ASSERT_TRUE(file_frames::write_samples(dir + "/rec.raw", scene, 1));
        // The frames as they come out on standard output, unpaced.
        live::process p;
        ASSERT_TRUE(p.start({"-O", "beast", "-F", dir + "/rec.raw"}, ""));
        ASSERT_EQ(p.wait_end(60), 0) << p.err();
        reference = p.out_bytes();
        ASSERT_GT(reference.size(), 10000u);
    }

    std::string dir;
    std::vector<uint16_t> scene;
    std::vector<uint8_t> reference;
};

TEST_F(FileReplay, FastReplayWaitsForItsPushClient)
{
    const uint16_t port = live::free_port();
    server s(port);
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-O", "beast", "-c", "127.0.0.1:" + std::to_string(port) + ":beast",
                         "-F", dir + "/rec.raw"},
                        ""));
    // Refused first: the replay waits for the next attempt.
    usleep(500000);
    ASSERT_TRUE(s.listen_now());
    ASSERT_EQ(p.wait_end(60), 0) << p.err();
    ASSERT_TRUE(s.wait_closed(10));
    EXPECT_EQ(s.bytes(), reference) << "the push client gets every frame";
    EXPECT_NE(p.err().find("Push client connected to 127.0.0.1"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("Total       : "), std::string::npos) << p.err();
}

TEST_F(FileReplay, PacedAtTheRecordingsSpeedAndEightTimesFaster)
{
    const double length = 2.0;
    double idle[2] = {}, waits[2] = {};
    for (const double factor : {1.0, 8.0}) {
        SCOPED_TRACE(factor);
        const uint16_t port = live::free_port();
        server s(port);
        ASSERT_TRUE(s.listen_now());
        live::process p;
        const clock_type::time_point t0 = clock_type::now();
        char pace[16];
        snprintf(pace, sizeof pace, "%g", factor);
        ASSERT_TRUE(p.start({"-T", pace, "-O", "beast", "-c",
                             "127.0.0.1:" + std::to_string(port) + ":beast", "-F",
                             dir + "/rec.raw"},
                            ""));
        ASSERT_EQ(p.wait_end(60), 0) << p.err();
        const double wall = seconds(clock_type::now() - t0);
        ASSERT_TRUE(s.wait_closed(10));
        EXPECT_EQ(s.bytes(), reference) << "pacing changes no frame";

        // No frame comes before its block of samples is due at the pace.
        beast_parser bp;
        size_t checked = 0;
        double last = 0;
        for (auto &piece : s.pieces()) {
            ASSERT_TRUE(beast_parser_feed(&bp, piece.second.data(), piece.second.size()));
            const double at = seconds(piece.first - t0);
            for (; checked < bp.frames.size(); checked++) {
                const uint64_t sample = bp.frames[checked].timestamp; // 12 MHz = 12 MSPS
                const double due = (double)(sample / 262144 + 1) * 262144 / 12e6 / factor;
                ASSERT_GE(at, due) << "frame " << checked << " early";
            }
            last = at;
        }
        // Spread over the recording's duration at its pace, not sent at once.
        EXPECT_GE(last, 0.9 * length / factor);
        // The time the program did not spend processing blocks: the waits
        // the pace asks for, plus start, connection and end.
        const std::string err = p.err();
        const size_t at = err.find("Processing time used: ");
        ASSERT_NE(at, std::string::npos) << err;
        const double processing = atof(err.c_str() + at + 22);
        idle[factor > 1] = wall - processing;
        // The waits the pace asks for: its duration less the processing,
        // which on a slow machine (or under emulation) takes most of it.
        const double due = length / factor - processing;
        waits[factor > 1] = due > 0 ? due : 0;
    }
    // No longer held back than the pace asks. Start, connection and end cost
    // both runs alike however loaded the machine is, so the faster pace must
    // save most of the waits the slower one asked for beyond its own.
    EXPECT_LT(idle[1], idle[0] - 0.5 * (waits[0] - waits[1]))
        << idle[0] << " " << idle[1] << " " << waits[0] << " " << waits[1];
}

// Standard error of the program on a terminal (a pseudo-terminal here).
std::string stderr_on_terminal(const std::vector<std::string> &args)
{
    int master = -1;
    target_command_line command(live::sim_program(), args);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return "forkpty failed";
    if (pid == 0) {
        setenv("TARVIK_SIM_SCENARIO", "", 1);
        command.exec();
        _exit(127);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) // EIO once the program has ended
        out.append(buf, (size_t)n);
    close(master);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(FileReplay, ProgressLineOnATerminalOnly)
{
    // Paced to 1.6 s: one line after the first second.
    const std::vector<std::string> args = {"-T", "1.25", "-F", dir + "/rec.raw"};
    const std::string tty = stderr_on_terminal(args);
    const size_t line = tty.find("% of the file, ");
    ASSERT_NE(line, std::string::npos) << tty;
    EXPECT_NE(tty.find("x real time, ", line), std::string::npos) << tty;
    EXPECT_NE(tty.find(" s left\033[K", line), std::string::npos) << tty;
    // Cleared before the summary, which follows as it always does.
    const size_t summary = tty.find("DF 0        : ");
    ASSERT_NE(summary, std::string::npos) << tty;
    EXPECT_EQ(tty.substr(summary - 4, 4), "\r\033[K") << tty;

    live::process p;
    ASSERT_TRUE(p.start(args, ""));
    ASSERT_EQ(p.wait_end(60), 0);
    EXPECT_EQ(p.err().rfind("DF 0        : ", 0), 0u) << "no progress line in a pipe";
}

} // namespace
