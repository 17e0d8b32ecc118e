// The product program itself (the real libusb) on the emulated receiver
// streaming a synthesised scene: its Beast frames decode to the scene's
// messages, each at its place in the scene.
#include <algorithm>
#include <set>

#include "beast_parser.h"
#include "live_support.h"
#include "usbfs_fixture.h"

namespace {

class UsbfsProgram : public usbfs_test {};

// Twelve aircraft, one DF 17 and one DF 11 reply each per 0.1 s period.
live::scene program_scene()
{
    live::scene sc;
    sc.period = 1200000;
    for (int i = 0; i < 24; i++)
        sc.add(i % 2 ? 11 : 17, 0x3C6DD0 + (uint32_t)(i / 2), (uint64_t)i + 1,
               30000 + (uint64_t)i * 48000, 1200);
    return sc;
}

std::vector<uint16_t> read_samples(const std::string &path)
{
    std::vector<uint16_t> samples;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return samples;
    uint8_t b[2];
    while (fread(b, 1, 2, f) == 2)
        samples.push_back((uint16_t)(b[0] | b[1] << 8));
    fclose(f);
    return samples;
}

} // namespace

TEST_F(UsbfsProgram, BeastClientDecodesTheSceneFromTheEmulatedReceiver)
{
    const std::string dir = live::temp_dir("usbfs_program");
    const live::scene sc = program_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    const int id = urx_add_receiver(0xFEED);
    ASSERT_GE(id, 0);
    auto samples = std::make_shared<const std::vector<uint16_t>>(read_samples(dir + "/scene.raw"));
    ASSERT_EQ(samples->size(), sc.period);
    urx_with_model(id, [&](rx_model &m) {
        m.source = SOURCE_FILE;
        m.file = samples;
    });
    // At the receiver's own rate, as a real one delivers.
    urx_set_paced(id, true);

    const uint16_t port = live::free_port();
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-g", "21", "-l", std::to_string(port) + ":beast"}, "",
                        std::string(TARVIK_BINARY_DIR) + "/app/tarvik_adsb"));
    live::client c;
    ASSERT_TRUE(c.connect_to(port, 30)) << p.err();
    // Until every reply of the scene has come at least once.
    std::set<size_t> seen;
    live::match_result m;
    for (int i = 0; i < 600 && seen.size() < sc.replies.size(); i++) {
        usleep(100000);
        beast_parser bp;
        const std::vector<uint8_t> bytes = c.data();
        ASSERT_TRUE(beast_parser_feed(&bp, bytes.data(), bytes.size())) << bp.error;
        std::vector<live::frame> frames;
        for (const beast_frame &b : bp.frames)
            frames.push_back({b.msg, b.timestamp, b.signal});
        m = live::match_frames(sc, frames, 2);
        ASSERT_TRUE(m.ok) << m.error;
        seen = std::set<size_t>(m.reply_of.begin(), m.reply_of.end());
    }
    EXPECT_EQ(seen.size(), sc.replies.size()) << p.err();
    EXPECT_EQ(p.stop(SIGTERM, 30), 0) << p.err();
    urx_with_model(id, [](rx_model &rx) {
        EXPECT_EQ(rx.sample_rate, 12000000u);
        EXPECT_EQ(rx.frequency, 1090000000u);
        EXPECT_EQ(rx.receiver_mode, 0);
    });
}
