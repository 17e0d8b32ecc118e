// The recorder (-W) in live mode through the simulated receiver: what it
// writes decodes with -F to the frames the live run sent while it recorded,
// and a recording that cannot go on ends with a message and a valid file
// while decoding goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "file_frames_support.h"
#include "live_support.h"

namespace {

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// "Recording <path> ended (<reason>): <n> samples written; decode it with
// -F <path> -m <mhz>": the samples, or -1 when the line is not there.
long long recorded_samples(const std::string &err, const std::string &path,
                           const std::string &reason, const std::string &mhz)
{
    const std::string head = "Recording " + path + " ended (" + reason + "): ";
    const size_t at = err.find(head);
    if (at == std::string::npos)
        return -1;
    const long long n = atoll(err.c_str() + at + head.size());
    const std::string tail = " samples written; decode it with -F " + path + " -m " + mhz + "\n";
    if (err.compare(at + head.size() + std::to_string(n).size(), tail.size(), tail) != 0)
        return -1;
    return n;
}

// TKAVR frames of the recording decoded by file input.
std::vector<live::frame> decode_recording(const std::string &path, const std::string &mhz)
{
    live::process p;
    EXPECT_TRUE(p.start({"-g", "21", "-m", mhz, "-O", "tkavr", "-F", path}, ""));
    EXPECT_EQ(p.wait_end(60), 0) << p.err();
    return file_frames::tkavr_frames(p.out_bytes());
}

// The live frames that lie wholly in the recording's whole blocks (a reply
// lasts up to 240 chips) are those the recording decodes to, in order; it
// has none after its end.
void expect_frames_of_recording(const std::vector<live::frame> &live,
                                const std::vector<live::frame> &file, uint64_t end,
                                uint32_t r)
{
    const uint64_t cut = end - end % 262144 - 240 * r;
    size_t n = 0;
    while (n < live.size() && live[n].timestamp < cut)
        n++;
    ASSERT_GT(n, 50u);
    ASSERT_GE(file.size(), n);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(live[i].msg, file[i].msg) << "frame " << i;
        ASSERT_EQ(live[i].timestamp, file[i].timestamp) << "frame " << i;
        ASSERT_EQ(live[i].level, file[i].level) << "frame " << i;
    }
    for (size_t i = n; i < file.size(); i++)
        EXPECT_LT(file[i].timestamp, end) << "frame " << i << " after the recording";
}

struct recording_case {
    const char *mhz;
    const char *suffix;  // of -W
    const char *reason;
    const char *extra;   // scenario lines
    uint64_t samples;    // recorded, 0: as many as streamed until the stop
};

TEST(Recorder, RecordingDecodesToTheFramesOfTheLiveRun)
{
    const recording_case cases[] = {
        {"12", "", "stop requested", "", 0},
        {"24", ":0.6", "duration reached", "", 14400000},
        {"12", "", "the receiver run ended", "at 5000 unplug\n", 0},
    };
    const std::string dir = live::temp_dir("recorder");
    for (const recording_case &k : cases) {
        SCOPED_TRACE(std::string(k.mhz) + " MSPS, " + k.reason);
        const uint32_t rate = (uint32_t)atoi(k.mhz) * 1000000, r = rate / 2000000;
        const std::vector<uint16_t> scene = file_frames::render_scene(rate, 0.4, 20, 5);
        ASSERT_TRUE(file_frames::write_samples(dir + "/scene.raw", scene, 1));
        const std::string path = dir + "/rec.raw";
        bool lost = true;
        for (int attempt = 0; attempt < 3 && lost; attempt++) {
            live::process p;
            std::vector<live::client> c;
            file_frames::start_stalled(p, c, {"-g", "21", "-m", k.mhz, "-W", path + k.suffix},
                                       {"tkavr"}, dir, dir + "/scene.raw", k.extra);
            if (HasFatalFailure())
                return;
            // The end by itself, or a second of samples before the stop.
            const bool ends_itself = k.samples != 0 || k.extra[0];
            ASSERT_TRUE(ends_itself ? p.wait_err("Recording ", 1, 30)
                                    : file_frames::wait_tkavr_past(c[0], rate, 30))
                << p.err();
            ASSERT_EQ(p.stop(SIGINT, 20), 0) << p.err();
            lost = p.err().find("Lost") != std::string::npos;
            if (lost)
                continue;
            const long long n = recorded_samples(p.err(), path, k.reason, k.mhz);
            ASSERT_GT(n, 0) << p.err();
            EXPECT_EQ((uint64_t)n * 2, file_size(path));
            if (k.samples != 0) {
                EXPECT_EQ((uint64_t)n, k.samples);
            }
            expect_frames_of_recording(file_frames::tkavr_frames(c[0].data()),
                                       decode_recording(path, k.mhz), (uint64_t)n, r);
        }
        ASSERT_FALSE(lost) << "samples lost in every attempt";
    }
}

TEST(Recorder, FullDiskEndsTheRecordingWithAValidFileWhileDecodingGoesOn)
{
    const std::string dir = live::temp_dir("recorder_full");
    const std::vector<uint16_t> scene = file_frames::render_scene(12000000, 0.4, 20, 6);
    ASSERT_TRUE(file_frames::write_samples(dir + "/scene.raw", scene, 1));
    const std::string path = dir + "/rec.raw";
    bool lost = true;
    for (int attempt = 0; attempt < 3 && lost; attempt++) {
        live::process p;
        // An odd limit: the write that fills it ends in half a sample.
        p.file_size_limit = 5000001;
        std::vector<live::client> c;
        file_frames::start_stalled(p, c, {"-g", "21", "-W", path}, {"tkavr"}, dir,
                                   dir + "/scene.raw");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(p.wait_err("Recording ", 1, 20)) << p.err();
        // Decoding goes on: frames from a second of samples after the end.
        ASSERT_TRUE(file_frames::wait_tkavr_past(c[0], 12000000 + 5000000 / 2, 40)) << p.err();
        ASSERT_EQ(p.stop(SIGINT, 20), 0) << p.err();
        lost = p.err().find("Lost") != std::string::npos;
        if (lost)
            continue;
        EXPECT_EQ(recorded_samples(p.err(), path, "File too large", "12"), 2500000) << p.err();
        EXPECT_EQ(file_size(path), 5000000u);
        EXPECT_EQ(live::count_of(p.err(), "Recording "), 1u) << p.err();
        expect_frames_of_recording(file_frames::tkavr_frames(c[0].data()),
                                   decode_recording(path, "12"), 2500000, 6);
    }
    ASSERT_FALSE(lost) << "samples lost in every attempt";
}

TEST(Recorder, FileThatCannotBeOpenedEndsTheProgram)
{
    live::process p;
    ASSERT_TRUE(p.start({"-W", "/nonexistent/dir/rec.raw"}, ""));
    EXPECT_EQ(p.wait_end(10), 1);
    EXPECT_EQ(p.err(), "Error opening recording file: No such file or directory\n");
}

} // namespace
