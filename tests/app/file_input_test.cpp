// File input through the built program: the built-in signal at every rate,
// sample files of awkward lengths, errors, the statistics file and a stop
// request during a long input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_text.h"
#include "fake_signal.h"
#include "prom_text.h"
#include "target_program.h"

namespace {

const char *program = TARVIK_BINARY_DIR "/app/tarvik_adsb";

struct ProgramRun {
    int status;
    std::string err;
};

class FileInput : public ::testing::Test {
protected:
    char dir[32] = "/tmp/file_inputXXXXXX";

    void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char *name) { return std::string(dir) + "/" + name; }

    ProgramRun run(const std::string &args)
    {
        const std::string err = file("stderr.txt");
        const std::string cmd = target_shell_command(program) + " " + args + " >" +
                                file("stdout.txt") + " 2>" + err;
        const int rc = system(cmd.c_str());
        ProgramRun r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.err = read_file(err);
        EXPECT_EQ(read_file(file("stdout.txt")), "") << "no frames in file input";
        return r;
    }

    // Starts "-F input" with standard error into err; the child's id.
    static pid_t start_decoding(const std::string &input, const std::string &err)
    {
        target_command_line command(program, {"-F", input});
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            command.exec();
            _exit(127);
        }
        return pid;
    }

    static void write_samples(const std::string &path, const std::vector<uint16_t> &s)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(s.data(), 2, s.size(), f), s.size());
        fclose(f);
    }
};

// The count the summary shows for DF d, or -1 when the line is missing.
long df_count(const std::string &err, int d)
{
    char head[16];
    snprintf(head, sizeof(head), "DF%2d        : ", d);
    const size_t at = err.find(head);
    return at == std::string::npos ? -1 : atol(err.c_str() + at + strlen(head));
}

std::string summary_of_zeros()
{
    std::string s;
    for (int d : {0, 4, 5, 11, 16, 17, 18, 19, 20, 21}) {
        char line[40];
        snprintf(line, sizeof(line), "DF%2d        : %9d\n", d, 0);
        s += line;
    }
    return s + "Total       :         0\nMax AC Count:         0\n";
}

TEST_F(FileInput, BuiltInSignalAtEveryRateAndCorrection)
{
    // Frames 0..111 carry one inverted bit, the later ones are intact; the
    // last frame is cut off. Without correction only the intact frames count
    // (the first of them is seen at several neighbouring positions, which
    // whitelists the aircraft at once); with correction every whole frame.
    struct {
        int mhz;
        long whole_frames;
    } rates[] = {{12, 364}, {20, 218}, {24, 182}};
    for (auto rate : rates) {
        for (int fec = 0; fec <= 2; fec++) {
            const ProgramRun r = run("-m " + std::to_string(rate.mhz) + " -f " + std::to_string(fec) +
                              " -F fake.test");
            ASSERT_EQ(r.status, 0) << r.err;
            const long want = fec == 0 ? rate.whole_frames - 112 : rate.whole_frames;
            EXPECT_EQ(df_count(r.err, 17), want) << rate.mhz << " MSPS, fec " << fec;
            char total[40];
            snprintf(total, sizeof(total), "Total       : %9ld\n", want);
            EXPECT_NE(r.err.find(total), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Processing time used: 0.000 s\n"), std::string::npos);
            for (int d : {0, 4, 5, 11, 16, 18, 19, 20, 21})
                EXPECT_EQ(df_count(r.err, d), 0) << d;
        }
    }
}

TEST_F(FileInput, ShorterThanOneBlockProcessesNothing)
{
    std::vector<uint16_t> s(524288, 2048);
    bad_bit = -1;
    fake_signal_build(s.data(), 6); // frames in it, yet no block is processed
    s.resize(262143);
    write_samples(file("short.bin"), s);
    const ProgramRun r = run("-F " + file("short.bin"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(summary_of_zeros(), 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Processing time used: "), std::string::npos);
}

// Writes one intact test frame (r = 6) at sample offset at.
void put_frame(std::vector<uint16_t> &s, size_t at)
{
    for (uint32_t m = 0; m < 240; m++) {
        bool high;
        if (m < 16) {
            high = m == 0 || m == 2 || m == 7 || m == 9;
        } else {
            const uint32_t b = m / 2 - 8;
            const bool v = (fake_test_message[b >> 3] >> (7 - (b & 7))) & 1;
            high = v != (bool)(m & 1);
        }
        for (uint32_t i = 0; i < 6; i++)
            if (high && at + m * 6 + i < s.size())
                s[at + m * 6 + i] = ((i & 2) ? 0 : 4095);
    }
}

TEST_F(FileInput, ThreeBlocksAndARemainder)
{
    const size_t block = 262144;
    std::vector<uint16_t> s(3 * block + 100, 2048);
    // Inside block 1, across blocks 1 and 2, in block 3, ending 60 samples
    // before the end of block 3 (found only by the final drain), and one cut
    // off by the end of the processed blocks.
    const size_t at[] = {10000, block - 700, 2 * block + 5000, 3 * block - 1500, 3 * block - 50};
    for (size_t a : at)
        put_frame(s, a);
    write_samples(file("three.bin"), s);
    const ProgramRun r = run("-w 1 -f 0 -S " + file("s.json") + " -M " + file("m.prom") +
                             " -F " + file("three.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(df_count(r.err, 17), 4) << r.err;
    EXPECT_NE(r.err.find("Max AC Count:         1\n"), std::string::npos) << r.err;

    auto doc = nlohmann::json::parse(read_file(file("s.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    // Three blocks went through the per-block filter step at 4.
    EXPECT_EQ(doc["preamble_filter_buckets"][4].get<int>(), 3);
    EXPECT_DOUBLE_EQ(doc["preamble_filter"].get<double>(), 4.0);
    EXPECT_EQ(doc["df_counts"][17].get<int>(), 4);
    EXPECT_DOUBLE_EQ(doc["now"].get<double>(), 0.0);

    // The metrics file, written once at the end: the input is one period.
    prom::expect_promtool_passes(file("m.prom"));
    const prom::metrics m = prom::parse_or_fail(read_file(file("m.prom")));
    prom::expect_gauges_match(m, doc);
    prom::expect_counts(m, prom::plus(prom::counts(), doc));
    EXPECT_DOUBLE_EQ(prom::value(m, "tarvik_adsb_period_seconds"), 0.065536); // 3 blocks
    EXPECT_GT(prom::cpu_seconds(m), 0);
}

// The next 16 MiB are read on a thread of its own while the current ones are
// decoded; every frame must still be counted once, across chunk boundaries.
class FileInputThreads : public FileInput {};

TEST_F(FileInputThreads, OverlappedReadsCountEveryFrame)
{
    const size_t block = 262144, chunk = 8388608;
    std::vector<uint16_t> s(2 * chunk + 3 * block, 2048);
    size_t frames = 0;
    for (size_t at = 5000; at + 1440 < s.size(); at += 100003, frames++)
        put_frame(s, at);
    // One right across the first chunk boundary.
    put_frame(s, chunk - 700);
    frames++;
    write_samples(file("long.bin"), s);
    const ProgramRun r = run("-w 1 -f 0 -S " + file("s.json") + " -F " + file("long.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(df_count(r.err, 17), (long)frames) << r.err;
    auto doc = nlohmann::json::parse(read_file(file("s.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["preamble_filter_buckets"][4].get<int>(), 67); // 2 x 32 + 3 blocks
}

// A regular file is read through its mapping, a pipe by reads: the same
// summary and statistics, frames across a read boundary included.
TEST_F(FileInput, PipeAndMappedFileDecodeAlike)
{
    const size_t block = 262144, chunk = 8388608;
    std::vector<uint16_t> s(chunk + 5 * block + 77, 2048);
    size_t frames = 0;
    for (size_t at = 3000; at + 1440 < s.size(); at += 90001, frames++)
        put_frame(s, at);
    put_frame(s, chunk - 500);
    frames++;
    write_samples(file("two_reads.bin"), s);
    // Parts of both reads out of the page cache, the file's last page among
    // them, so that the window mapped ahead is read from the disk.
    const int fd = open(file("two_reads.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    const off_t bytes = (off_t)(s.size() * 2);
    for (off_t at : {(off_t)0, (off_t)5 * 65536, (off_t)chunk * 2 - 4096, bytes - 10000})
        posix_fadvise(fd, at, 12288, POSIX_FADV_DONTNEED);
    close(fd);
    const ProgramRun mapped = run("-w 1 -f 0 -S " + file("m.json") + " -F " + file("two_reads.bin"));
    const std::string cmd = "cat " + file("two_reads.bin") + " | " +
                            target_shell_command(program) + " -w 1 -f 0 -S " + file("p.json") +
                            " -F /dev/stdin 2>" + file("pipe.txt");
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string piped = read_file(file("pipe.txt"));
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_EQ(df_count(mapped.err, 17), (long)frames) << mapped.err;
    // Everything but the processing time.
    const auto summary = [](const std::string &e) { return e.substr(0, e.find("Processing")); };
    EXPECT_EQ(summary(piped), summary(mapped.err));
    EXPECT_EQ(read_file(file("p.json")), read_file(file("m.json")));
}

TEST_F(FileInput, HalfFilterAlternatesOverEvenBlocks)
{
    std::vector<uint16_t> s(4 * 262144, 2048);
    write_samples(file("four.bin"), s);
    const ProgramRun r = run("-e 4.5 -S " + file("s.json") + " -F " + file("four.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(read_file(file("s.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["preamble_filter_buckets"][4].get<int>(), 2);
    EXPECT_EQ(doc["preamble_filter_buckets"][5].get<int>(), 2);
    EXPECT_DOUBLE_EQ(doc["preamble_filter"].get<double>(), 4.5);
}

TEST_F(FileInput, AutomaticGainFollowsTheSampleTime)
{
    // 46 blocks without messages: checks after the first block (sample index
    // 0) and at the first block past half a second (23 x 262 144); each finds
    // an empty histogram and raises the gain.
    write_samples(file("quiet.bin"), std::vector<uint16_t>(46 * 262144, 2048));
    ProgramRun r = run("-g 15 -g auto -S " + file("s.json") + " -F " + file("quiet.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(read_file(file("s.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_DOUBLE_EQ(doc["gain"].get<double>(), 16.5); // (16 + 17) / 2

    // A fixed gain: no check runs.
    r = run("-g 15 -S " + file("s.json") + " -F " + file("quiet.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    doc = nlohmann::json::parse(read_file(file("s.json")), nullptr, false);
    EXPECT_DOUBLE_EQ(doc["gain"].get<double>(), 15.0);
}

TEST_F(FileInput, CpuTargetMeasuresEachRead)
{
    // Two reads (32 and 14 blocks): one measurement after each, far below the
    // target, so the filter rises from 4.
    write_samples(file("quiet.bin"), std::vector<uint16_t>(46 * 262144, 2048));
    const ProgramRun r = run("-C 50 -v -v -v -v -v -v -F " + file("quiet.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("monotonic_used "); at != std::string::npos;
         at = r.err.find("monotonic_used ", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << r.err;
    EXPECT_NE(r.err.find(", target 50.0 %, preamble_filter:  4.00 -> "), std::string::npos)
        << r.err;
}

TEST_F(FileInput, MissingFile)
{
    const ProgramRun r = run("-F " + file("does_not_exist.bin"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening input file: No such file or directory\n");
}

TEST_F(FileInput, SampleBufferThatCannotBeAllocated)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit";
#endif
    if (under_emulator())
        GTEST_SKIP() << "the emulator needs more address space than the limit";
    write_samples(file("one.bin"), std::vector<uint16_t>(262144, 2048));
    // 12 MB of address space: the program starts, the 16 MiB buffer does not fit.
    const std::string cmd = std::string("ulimit -v 12000; exec ") + program + " -F " +
                            file("one.bin") + " 2>" + file("stderr.txt");
    const int rc = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
    EXPECT_EQ(read_file(file("stderr.txt")),
              "Cannot allocate the sample buffer (16777216 bytes)\n");
}

TEST_F(FileInput, StatisticsFileOfTheBuiltInSignal)
{
    const ProgramRun r = run("-S " + file("s.json") + " -M " + file("m.prom") + " -F fake.test");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(file("s.json"));
    EXPECT_EQ(text.rfind("{ \"now\": 0.0, \"gain\": 21.0, \"preamble_filter\": 4.0, "
                         "\"samplerate\": 12,\n",
                         0),
              0u)
        << text;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["df_counts"][17].get<int>(), 364);
    int rssi = 0;
    for (auto &v : doc["rssi_buckets"])
        rssi += v.get<int>();
    EXPECT_EQ(rssi, 364);
    EXPECT_FALSE(std::ifstream(file("s.json.tmp")).good());

    prom::expect_promtool_passes(file("m.prom"));
    const prom::metrics m = prom::parse_or_fail(read_file(file("m.prom")));
    prom::expect_gauges_match(m, doc);
    prom::expect_counts(m, prom::plus(prom::counts(), doc));
    EXPECT_FALSE(std::ifstream(file("m.prom.tmp")).good());
}

TEST_F(FileInput, MetricsFileThatCannotBeWrittenIsReported)
{
    const std::string target = file("gone") + "/m.prom";
    const ProgramRun r = run("-S " + file("s.json") + " -M " + target + " -F fake.test");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Error opening " + target + ".tmp due to No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(read_file(file("s.json")).empty()) << "the statistics file is written still";
}

TEST_F(FileInput, NoStatisticsFileWithoutTheOption)
{
    const std::string cmd = std::string("cd ") + dir + " && " + target_shell_command(program) +
                            " -F fake.test 2>/dev/null && test -z \"$(ls -A)\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(FileInput, InterruptDuringALongInputStillSummarises)
{
    // A pipe that never ends: only the stop request can end the input.
    const std::string fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string err = file("stderr.txt");
    const pid_t pid = start_decoding(fifo, err);
    ASSERT_GE(pid, 0);
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);

    std::vector<uint16_t> chunk(524288, 2048);
    bad_bit = -1;
    chunk.resize(fake_signal_build(chunk.data(), 6));
    size_t written = 0;
    bool sent = false, ended = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = write(fd, chunk.data(), chunk.size() * 2);
        if (n > 0)
            written += (size_t)n;
        // Two full reads of 16 MiB, then the stop request.
        if (!sent && written > 40u * 1024 * 1024) {
            kill(pid, SIGINT);
            sent = true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (n <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(err);
    EXPECT_NE(text.find("Total       : "), std::string::npos) << text;
    EXPECT_NE(text.find("Processing time used: "), std::string::npos) << text;
    EXPECT_GT(df_count(text, 17), 0) << text;
}

// A pipe whose writer never comes, or comes and sends nothing: the stop
// request ends the wait in open and in read alike.
TEST_F(FileInput, StopRequestEndsAWaitForAPipe)
{
    for (const bool writer : {false, true}) {
        const std::string fifo = file(writer ? "silent" : "no_writer");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string err = file("stderr.txt");
        const pid_t pid = start_decoding(fifo, err);
        ASSERT_GE(pid, 0);
        int wfd = -1;
        if (writer) {
            wfd = open(fifo.c_str(), O_WRONLY); // waits for the program's open
            ASSERT_GE(wfd, 0);
        }
        usleep(300000);
        kill(pid, writer ? SIGINT : SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; i++) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended)
                usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (wfd >= 0)
            close(wfd);
        ASSERT_TRUE(ended) << (writer ? "silent writer" : "no writer") << ": not stopped";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_file(err).rfind(summary_of_zeros(), 0), 0u) << read_file(err);
    }
}

// A file that cannot be read is an error, not an empty summary.
TEST_F(FileInput, DirectoryIsAReadError)
{
    const ProgramRun r = run("-F " + std::string(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error reading input file: Is a directory\n");
}

} // namespace
