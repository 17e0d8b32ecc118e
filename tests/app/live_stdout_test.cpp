// Standard output that nobody reads, or whose reader goes away, through the
// program built with the simulated receiver: the decoder never waits for it,
// and a reader that has gone ends the program in order.
#include <gtest/gtest.h>

#include "live_support.h"

namespace {

// The program with standard output into a pipe whose reading end the test
// holds (and may leave unread), standard error into a file.
struct piped_program {
    pid_t pid = -1;
    int out = -1; // reading end of standard output
    std::string err_path;

    ~piped_program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    bool start(const std::vector<std::string> &args, const std::string &dir)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        err_path = dir + "/stderr";
        const std::string scenario = dir + "/scenario";
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fds[1], 1);
            dup2(err, 2);
            close(fds[0]);
            close(fds[1]);
            close(err);
            setenv("TARVIK_SIM_SCENARIO", scenario.c_str(), 1);
            std::string program = live::sim_program();
            std::vector<std::string> copy = args;
            std::vector<char *> argv = {program.data()};
            for (std::string &a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return true;
    }

    std::string err() const { return live::read_text(err_path); }

    bool wait_err(const std::string &needle, double timeout_s) const
    {
        for (double t = 0; t < timeout_s; t += 0.05) {
            if (err().find(needle) != std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    }

    // Exit status, 128 + signal for a signal death, -1 on a time-out.
    int wait_end(double timeout_s)
    {
        int status = 0;
        for (double t = 0; t < timeout_s; t += 0.01) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
};

// Fifty aircraft, one DF 17 reply each per 50 ms: about 50 kB of TKAVR a
// second, so an unread pipe and the program's own buffering fill in seconds.
live::scene dense_scene()
{
    live::scene sc;
    for (uint64_t i = 0; i < 50; i++)
        sc.add(17, 0x400000 + (uint32_t)i * 0x111, i, 5000 + i * 11800, 700 + (double)i * 10);
    return sc;
}

bool write_scene(const std::string &dir)
{
    return dense_scene().write(dir + "/scene.raw") &&
           live::write_text(dir + "/scenario", "source " + dir + "/scene.raw\n");
}

TEST(LiveStdout, UnreadStandardOutputDropsFramesAndStopsInOrder)
{
    const std::string dir = live::temp_dir("stdout_unread");
    ASSERT_TRUE(write_scene(dir));
    piped_program p;
    ASSERT_TRUE(p.start({"-v"}, dir));
    // Nothing reads the pipe: once it and the program's buffer are full the
    // decoder goes on and counts what it drops.
    ASSERT_TRUE(p.wait_err("Standard output is not read fast enough: ", 60)) << p.err();
    EXPECT_EQ(p.err().find("No data from device"), std::string::npos) << p.err();
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait_end(20), 0) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find("Decoding stopped\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;

    // What did reach the pipe is whole frames: buffers are dropped whole.
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(p.out, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    std::vector<live::frame> frames;
    std::string error;
    EXPECT_TRUE(live::parse_tkavr(text, &frames, &error)) << error;
    EXPECT_GT(frames.size(), 1000u);
}

TEST(LiveStdout, ReaderThatGoesAwayEndsTheProgramWithStatus0)
{
    const std::string dirs[] = {live::temp_dir("stdout_gone_v"), live::temp_dir("stdout_gone")};
    const std::vector<std::string> args[] = {{"-v"}, {}};
    piped_program p[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(write_scene(dirs[i]));
        ASSERT_TRUE(p[i].start(args[i], dirs[i]));
    }
    for (int i = 0; i < 2; i++) {
        // As `| head -c 50`: read 50 bytes, then go.
        char buf[50];
        size_t got = 0;
        while (got < sizeof buf) {
            const ssize_t n = read(p[i].out, buf + got, sizeof buf - got);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        close(p[i].out);
        p[i].out = -1;
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].wait_end(20), 0) << p[i].err();
    }
    const std::string err = p[0].err();
    EXPECT_NE(err.find("Standard output was closed by its reader, stopping\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Decoding stopped\n"), std::string::npos) << err;
    EXPECT_EQ(p[1].err(), "") << "nothing said without -v";
}

} // namespace
