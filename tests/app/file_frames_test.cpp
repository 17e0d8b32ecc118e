// Frames from a recorded file (-F with -O) are those the live program sends
// for the same samples: the same bytes, timestamps, levels and order, in
// every format, at 12 and 24 MSPS.
#include <gtest/gtest.h>

#include <set>

#include "beast_parser.h"
#include "file_frames_support.h"
#include "live_support.h"

namespace {

const char *const format_names[4] = {"avr", "avr-strict", "tkavr", "beast"};

// Text lines "...\r\n" of a text format.
std::vector<std::string> lines_of(const std::vector<uint8_t> &bytes)
{
    std::vector<std::string> out;
    const std::string text(bytes.begin(), bytes.end());
    size_t pos = 0;
    for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        out.push_back(text.substr(pos, end + 2 - pos));
    return out;
}

bool strict_df(const std::string &avr_line)
{
    const int df = (int)strtol(avr_line.substr(1, 2).c_str(), nullptr, 16) >> 3;
    return df == 11 || df == 17 || df == 18 || df == 19;
}

// The live run's output of one format and the file's, compared up to the
// sample index cutoff (the file ends there; the live stream goes on).
void expect_same_frames(const std::vector<uint8_t> &live_tkavr,
                        const std::vector<uint8_t> (&live)[4],
                        const std::vector<uint8_t> (&file)[4], uint64_t cutoff, uint32_t r)
{
    // The frames before the cut, counted on the live TKAVR stream, which
    // carries the sample index of each.
    std::vector<std::string> tk = lines_of(live_tkavr);
    std::vector<live::frame> tk_frames;
    std::string error;
    ASSERT_TRUE(live::parse_tkavr(std::string(live_tkavr.begin(), live_tkavr.end()), &tk_frames,
                                  &error))
        << error;
    size_t n = 0;
    while (n < tk_frames.size() && tk_frames[n].timestamp < cutoff)
        n++;
    ASSERT_GT(n, 200u) << "too few frames to compare";
    ASSERT_LT(n, tk_frames.size()) << "the live run did not pass the end of the file";

    for (int f = 0; f < 3; f++) {
        const std::vector<std::string> a = lines_of(live[f]), b = lines_of(file[f]);
        // AVR-strict keeps DF 11, 17, 18 and 19 of the same frames.
        size_t want = n;
        if (f == 1) {
            want = 0;
            for (size_t i = 0; i < n; i++)
                want += strict_df(tk[i]);
        }
        ASSERT_GE(a.size(), want) << format_names[f];
        ASSERT_GE(b.size(), want) << format_names[f];
        for (size_t i = 0; i < want; i++)
            ASSERT_EQ(a[i], b[i]) << format_names[f] << " line " << i;
    }

    beast_parser pa, pb;
    ASSERT_TRUE(beast_parser_feed(&pa, live[3].data(), live[3].size())) << pa.error;
    ASSERT_TRUE(beast_parser_feed(&pb, file[3].data(), file[3].size())) << pb.error;
    EXPECT_TRUE(beast_parser_complete(&pb));
    ASSERT_GE(pa.frames.size(), n);
    ASSERT_GE(pb.frames.size(), n);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(pa.frames[i].msg, pb.frames[i].msg) << "beast frame " << i;
        ASSERT_EQ(pa.frames[i].timestamp, pb.frames[i].timestamp) << "beast frame " << i;
        ASSERT_EQ(pa.frames[i].signal, pb.frames[i].signal) << "beast frame " << i;
        // The 12 MHz clock of the same sample index.
        ASSERT_EQ(pb.frames[i].timestamp, (6 * tk_frames[i].timestamp + r / 2) / r);
    }
    // Nothing of the file's is missing before the cut.
    for (size_t i = n; i < pb.frames.size(); i++)
        EXPECT_GE(pb.frames[i].timestamp, (6 * cutoff + r / 2) / r) << "beast frame " << i;
}

class FileFrames : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FileFrames, SameAsTheLiveProgramInEveryFormat)
{
    const uint32_t mhz = GetParam();
    const std::string dir = live::temp_dir("file_frames");
    const uint32_t rate = mhz * 1000000;
    const uint32_t r = mhz / 2;
    // 0.3 s of traffic, looped by the simulated receiver; the file holds
    // three loops of it.
    const std::vector<uint16_t> scene = file_frames::render_scene(rate, 0.3, 30, 3);
    ASSERT_TRUE(file_frames::write_samples(dir + "/scene.raw", scene, 1));
    ASSERT_TRUE(file_frames::write_samples(dir + "/file.raw", scene, 3));
    const uint64_t blocks = 3 * scene.size() / 262144;
    // A reply that starts this close to the end of the file's last whole
    // block (240 chips) may not be in the file.
    const uint64_t cutoff = blocks * 262144 - 240 * r;

    const std::vector<std::string> common = {"-g", "21", "-m", std::to_string(mhz)};
    std::vector<uint8_t> file[4];
    for (int f = 0; f < 4; f++) {
        live::process p;
        std::vector<std::string> args = common;
        for (const char *a : {"-O", format_names[f], "-F", "file.raw"})
            args.push_back(a);
        args.back() = dir + "/file.raw";
        ASSERT_TRUE(p.start(args, ""));
        ASSERT_EQ(p.wait_end(120), 0) << p.err();
        file[f] = p.out_bytes();
    }

    // Live, through a listener per format.
    std::vector<uint8_t> live_out[4];
    bool lost = true;
    for (int attempt = 0; attempt < 3 && lost; attempt++) {
        live::process p;
        std::vector<live::client> c;
        file_frames::start_stalled(p, c, common, {format_names, format_names + 4}, dir,
                                   dir + "/scene.raw");
        if (HasFatalFailure())
            return;
        // Until the live stream is past the end of the file.
        ASSERT_TRUE(file_frames::wait_tkavr_past(c[2], cutoff + rate / 10, 30)) << p.err();
        ASSERT_EQ(p.stop(SIGINT, 20), 0) << p.err();
        lost = p.err().find("Lost") != std::string::npos;
        for (int f = 0; f < 4; f++)
            live_out[f] = c[f].data();
    }
    ASSERT_FALSE(lost) << "samples lost in every attempt";
    expect_same_frames(live_out[2], live_out, file, cutoff, r);
}

INSTANTIATE_TEST_SUITE_P(Rates, FileFrames, ::testing::Values(12u, 24u),
                         [](const auto &info) { return std::to_string(info.param) + "MSPS"; });

} // namespace
