// Signal synthesiser: message building and the rendered waveform.
#include "synth.h"

#include "adsb_parser.h"
#include "parity.h"
#include "target_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the synthesiser by working out the expected result another way and comparing. Message
// bytes are checked through their syndrome, rendered samples against a pulse pattern derived chip
// by chip from the message bits, and position fields through a separate decoder. One test runs the
// command-line tool and feeds its file to the parser. Samples are 12-bit values around 2048, and a
// reply is 240 chips for a long message. The tests under this fixture call compute_syndrome, so
// the parity tables are built once before the first of them.
struct SynthParity : ::testing::Test {
    static void SetUpTestSuite() { parity_tables_build(0); }
};

// Bit k of a message.
int bit(const uint8_t *m, int k)
{
    // Bit 0 is the top bit of byte 0: k = 10 takes byte 1 and shifts right by 5.
    return (m[k / 8] >> (7 - k % 8)) & 1;
}

// 1 where chip carries a pulse: preamble chips 0, 2, 7, 9, then the first
// half of a 1 bit or the second of a 0.
int chip_high(const uint8_t *m, uint32_t chip)
{
    // The preamble fills 16 chips, so the message bits start at chip 16.
    if (chip < 16)
        return chip == 0 || chip == 2 || chip == 7 || chip == 9;
    // Two chips make one bit: chips 16 and 17 are bit 0, and chip 239 belongs to bit 111. The even
    // chip is high for a 1 and the odd chip for a 0, which is what the equality expresses. A
    // 7-byte message ends at chip 127; larger chip numbers would read past it.
    return bit(m, static_cast<int>((chip - 16) / 2)) == ((chip & 1) == 0);
}

} // namespace

TEST_F(SynthParity, MessagesCarryTheirParityOrOverlay)
{
    // The built-in test frame must come out byte for byte.
    const uint8_t body[7] = {0x58, 0xC3, 0x94, 0x00, 0x5B, 0x56, 0x30};
    uint8_t msg[14];
    // Format 17 and the value 5 make the first byte, 17 * 8 + 5 = 0x8D. The address follows in
    // bytes 1 to 3, then the body, then three parity bytes.
    ASSERT_EQ(synth_message(msg, 17, 5, 0x3C6756, body, 0), 14u);
    const uint8_t want[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                              0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};
    EXPECT_EQ(memcmp(msg, want, 14), 0);

    struct {
        uint32_t df, len, syndrome;
    } cases[] = {
        {17, 14, 0}, {18, 14, 0}, {11, 7, 0}, {0, 7, 0xABCDEF}, {4, 7, 0xABCDEF},
        {5, 7, 0xABCDEF}, {16, 14, 0xABCDEF}, {20, 14, 0xABCDEF}, {21, 14, 0xABCDEF},
        {24, 14, 0xABCDEF},
    };
    for (auto &c : cases) {
        // Twenty seeds per format, so that the parity rule is tried on varied message contents.
        for (uint64_t seed = 0; seed < 20; seed++) {
            uint32_t len = synth_random_message(msg, c.df, 0xABCDEF, seed);
            ASSERT_EQ(len, c.len);
            // The format is the top five bits. Format 24 is recognised by its first two bits
            // alone, so comparing with 24 (11000) also asks for zeros in the next three.
            EXPECT_EQ(msg[0] >> 3, static_cast<int>(c.df));
            EXPECT_EQ(compute_syndrome(msg, static_cast<int>(len)), c.syndrome) << c.df;
            // A zero syndrome means plain parity, with the address readable in bytes 1 to 3. The
            // other formats have the address overlaid on the parity, and there the syndrome itself
            // gives it back.
            if (c.syndrome == 0) {
                EXPECT_EQ(msg[1], 0xAB);
                EXPECT_EQ(msg[3], 0xEF);
            }
        }
    }
    // DF 11 with an interrogator code: the syndrome is the code.
    synth_message(msg, 11, 5, 0x123456, nullptr, 0x13);
    EXPECT_EQ(compute_syndrome(msg, 7), 0x13u);
}

TEST(Synth, NoiseFreeReplyFollowsThePulsePattern)
{
    for (uint32_t rate : {12000000u, 20000000u, 24000000u}) {
        synth_config cfg = synth_default_config(rate);
        // With gradual edges the first and last samples of a pulse would be below full level, and
        // the exact comparison would fail.
        cfg.rise_time = cfg.fall_time = 0.0;
        uint32_t r = synth_samples_per_chip(rate);
        synth_reply rep{};
        rep.len = synth_random_message(rep.msg, 17, 0x4840D6, 7);
        rep.start = 100.0;
        rep.amplitude = 1000.0;
        rep.phase = -M_PI / 4; // samples +707, +707, -707, -707, ...
        // 100 samples of lead-in, 240 chips of r samples, and 100 after the end: 1640 samples at
        // 12 MSPS, where r is 6.
        std::vector<uint16_t> out(100 + 240 * r + 100);
        synth_render(&cfg, &rep, 1, 0, out.data(), out.size());
        for (size_t i = 0; i < 100; i++)
            ASSERT_EQ(out[i], 2048) << i;
        for (uint32_t chip = 0; chip < 240; chip++) {
            int high = chip_high(rep.msg, chip);
            for (uint32_t j = 0; j < r; j++) {
                size_t i = 100 + chip * r + j;
                // The carrier takes four samples a turn and runs on through the gaps, so the
                // remainder counts from the start of the reply and not of the chip. With r = 6,
                // chip 7 starts at offset 42, remainder 2, and its first sample is 2048 - 707.
                int expect = high ? ((i - 100) % 4 < 2 ? 2048 + 707 : 2048 - 707) : 2048;
                ASSERT_EQ(out[i], expect) << rate << " chip " << chip << " sample " << j;
            }
        }
    }
}

TEST(Synth, IqRecordingCarriesTheSamePulsesAtBaseband)
{
    // 2 MSPS: one sample per chip, so every sample is one chip's level.
    synth_config cfg = synth_default_config(2000000);
    cfg.rise_time = cfg.fall_time = 0.0;
    synth_reply rep{};
    rep.len = synth_random_message(rep.msg, 17, 0x4840D6, 9);
    rep.start = 10.0;
    rep.amplitude = 1600.0; // 100 in 8-bit units
    rep.phase = 0.0;
    std::vector<uint8_t> whole(2 * 300), parts(2 * 300);
    synth_render_iq8(&cfg, &rep, 1, 0, whole.data(), 300);
    // Pieces start at samples 0, 70, 140, 210 and 280, the last being 20 long. The buffers hold
    // two bytes a sample, hence the doubled offset. A piece must depend on its absolute position,
    // or it would differ from the whole.
    for (uint64_t first = 0; first < 300; first += 70) {
        size_t n = first + 70 > 300 ? 300 - first : 70;
        synth_render_iq8(&cfg, &rep, 1, first, parts.data() + 2 * first, n);
    }
    EXPECT_EQ(whole, parts);
    for (uint32_t chip = 0; chip < 240; chip++) {
        int high = chip_high(rep.msg, chip);
        size_t i = 10 + chip;
        // No frequency offset: the pulse is all in I; lrint rounds 227.5 and
        // 127.5 to even.
        ASSERT_EQ(whole[2 * i], high ? 228 : 128) << "chip " << chip;
        ASSERT_EQ(whole[2 * i + 1], 128) << "chip " << chip;
    }
}

TEST(Synth, EdgesAreGradualAndLevelsClip)
{
    synth_config cfg = synth_default_config(24000000);
    cfg.rise_time = 100e-9; // 2.4 samples
    synth_reply rep{};
    rep.len = synth_random_message(rep.msg, 17, 0x123456, 1);
    rep.start = 50.0;
    rep.amplitude = 1000.0;
    rep.phase = 0.0; // carrier +1, 0, -1, 0 from the start
    std::vector<uint16_t> out(400);
    synth_render(&cfg, &rep, 1, 0, out.data(), out.size());
    // Half way up the raised-cosine edge at the start, full a chip later.
    EXPECT_EQ(out[48], 2048);
    // The edge is centred on the start of the reply. Sample 48 is two samples ahead of the centre,
    // more than half the 2.4-sample rise, so it is still at the zero level.
    EXPECT_EQ(out[50], 2048 + 500);
    // Two samples on, the carrier has turned to -1, so full amplitude shows as a dip to 1048.
    EXPECT_EQ(out[52], 2048 - 1000);

    // The peaks would be 7048 and -2952. Stored unclipped in 16 bits, the negative one would
    // become 62584, which the upper limit also catches.
    rep.amplitude = 5000.0; // beyond full scale: must clip, not wrap
    synth_render(&cfg, &rep, 1, 0, out.data(), out.size());
    int saw_top = 0, saw_bottom = 0;
    for (uint16_t v : out) {
        ASSERT_LE(v, 4095);
        saw_top += v == 4095;
        saw_bottom += v == 0;
    }
    EXPECT_GT(saw_top, 0);
    EXPECT_GT(saw_bottom, 0);
}

TEST(Synth, ChunkedRenderEqualsWholeAndOverlapsAdd)
{
    synth_scene_config sc = synth_default_scene(20000000);
    sc.duration = 0.01;
    sc.aircraft = 20;
    sc.replies_per_second = 2000;
    synth_reply *reps = nullptr;
    size_t count = synth_random_scene(&sc, &reps);
    // Also guarantees that reps[0] and reps[1], copied further down, exist.
    ASSERT_GT(count, 100u);
    for (size_t i = 1; i < count; i++)
        ASSERT_LE(reps[i - 1].start, reps[i].start);
    synth_config cfg = synth_default_config(sc.samplerate);
    cfg.noise_rms = 25.0;
    cfg.seed = 9;
    size_t n = 200000;
    std::vector<uint16_t> whole(n), parts(n);
    synth_render(&cfg, reps, count, 0, whole.data(), n);
    for (size_t at = 0; at < n;) {
        // Chunk lengths change with the position: 777, then 1554, then 3108. Boundaries therefore
        // fall at irregular places, within replies as well as between them, and the minimum cuts
        // the last chunk to fit.
        size_t len = std::min<size_t>(n - at, 777 + at % 5000);
        synth_render(&cfg, reps, count, at, parts.data() + at, len);
        at += len;
    }
    // Noise is on here, so equality also requires that the noise at a sample follows from the seed
    // and the absolute position, not from how the calls were divided.
    EXPECT_EQ(whole, parts);

    // Noise statistics near the configured level.
    synth_config quiet = cfg;
    std::vector<uint16_t> noise(n);
    synth_render(&quiet, nullptr, 0, 0, noise.data(), n);
    double sum = 0, sq = 0;
    for (uint16_t v : noise) {
        sum += v - 2048.0;
        sq += (v - 2048.0) * (v - 2048.0);
    }
    // Over 200000 samples the mean strays by about 25 / 447 = 0.06, so 0.5 leaves ample room for
    // chance.
    EXPECT_NEAR(sum / n, 0.0, 0.5);
    EXPECT_NEAR(std::sqrt(sq / n), 25.0, 0.5);

    // Two replies in the same place: samples are the sum of each alone.
    synth_config clean = synth_default_config(12000000);
    synth_reply two[2] = {reps[0], reps[1]};
    two[0].start = two[1].start = 10.0;
    // Two replies of 300 reach at most 600 from the centre. Clipping would make the sum differ.
    two[0].amplitude = two[1].amplitude = 300.0;
    std::vector<uint16_t> a(2000), b(2000), both(2000);
    synth_render(&clean, &two[0], 1, 0, a.data(), a.size());
    synth_render(&clean, &two[1], 1, 0, b.data(), b.size());
    synth_render(&clean, two, 2, 0, both.data(), both.size());
    // Three separate roundings of up to a half each can add up to a difference of one whole step.
    for (size_t i = 0; i < both.size(); i++)
        ASSERT_NEAR(both[i] - 2048, (a[i] - 2048) + (b[i] - 2048), 1) << i;
    // The scene array belongs to the caller and is released with free.
    free(reps);
}

namespace {

void keep_first(const uint8_t *msg, int len, uint32_t, float, float, uint64_t ts, void *user)
{
    auto *out = static_cast<std::vector<std::pair<std::string, uint64_t>> *>(user);
    // Built from a pointer range because the message contains zero bytes, at which a C string
    // would end.
    out->emplace_back(std::string(msg, msg + len), ts);
}

} // namespace

TEST(SynthTool, WritesASampleFileThatDecodes)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char path[] = "/tmp/tarvik_synth_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = target_shell_command(std::string(TARVIK_BINARY_DIR) +
                                           "/tools/synth/tarvik_synth") +
                      " -o " + path + " -m 20 -d 0.001 -n 10 -M 8D3C675658C394005B5630A54E06@1000@800";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> raw(100000);
    size_t got = fread(raw.data(), 1, raw.size(), f);
    fclose(f);
    // Removed before the checks on the contents, so a failure in those leaves no file behind.
    unlink(path);
    ASSERT_EQ(got, 40000u); // 1 ms at 20 MSPS, two bytes a sample
    std::vector<uint16_t> s(20000);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);

    std::vector<std::pair<std::string, uint64_t>> out;
    adsb_parser *p = adsb_parser_create(10, 60, 0, 1, 4, 0, 1, 0, 2, 0xFF000000u, keep_first, &out);
    std::vector<uint16_t> quiet(20000, 2048);
    adsb_parser_process(p, s.data(), 20000);
    // The reply is in the first block; these two hold nothing but the zero level, so they add no
    // message of their own.
    adsb_parser_process(p, quiet.data(), 20000);
    adsb_parser_process(p, quiet.data(), 20000);
    adsb_parser_delete(p);
    // Neighbouring positions can decode to the same message, so exactly one means the repeats were
    // merged.
    ASSERT_EQ(out.size(), 1u);
    const uint8_t want[14] = {0x8D, 0x3C, 0x67, 0x56, 0x58, 0xC3, 0x94,
                              0x00, 0x5B, 0x56, 0x30, 0xA5, 0x4E, 0x06};
    EXPECT_EQ(out[0].first, std::string(want, want + 14));
}

namespace {

// Global decoding of an even/odd airborne pair, written from the rule
// (not from the encoder): latitude zone index j, then the longitude of the
// even position.
bool cpr_decode(uint32_t lat_e, uint32_t lon_e, uint32_t lat_o, uint32_t lon_o, double *lat,
                double *lon)
{
    auto nl = [](double l) {
        // Near the poles there is one zone. Beyond 87 degrees the argument of acos below would
        // also drop under -1 and give no number.
        if (std::fabs(l) >= 87.0)
            return 1.0;
        const double c = std::cos(M_PI / 180.0 * std::fabs(l));
        // Number of longitude zones at a latitude, shrinking towards the poles: 30 at 59.437
        // degrees.
        return std::floor(2 * M_PI / std::acos(1 - (1 - std::cos(M_PI / 30)) / (c * c)));
    };
    // Floored, so a negative index wraps upwards: mod(-6, 60) is 54, where fmod would give -6.
    auto mod = [](double a, double b) { return a - b * std::floor(a / b); };
    const double ye = lat_e / 131072.0, yo = lat_o / 131072.0;
    const double xe = lon_e / 131072.0, xo = lon_o / 131072.0;
    // For latitude -33.8688, ye is 0.3552 and yo 0.44928, so j = floor(20.9568 - 26.9568 + 0.5) =
    // -6. The even latitude is then 6 * (54 + 0.3552) = 326.1312, and the step below takes it back
    // to -33.8688.
    const double j = std::floor(59 * ye - 60 * yo + 0.5);
    double re = 6.0 * (mod(j, 60) + ye), ro = 360.0 / 59 * (mod(j, 59) + yo);
    if (re >= 270)
        re -= 360;
    if (ro >= 270)
        ro -= 360;
    // The two halves count longitude in different zone numbers then and cannot be combined. The
    // outputs stay unset.
    if (nl(re) != nl(ro))
        return false;
    const double n = nl(re);
    const double m = std::floor(xe * (n - 1) - xo * n + 0.5);
    *lat = re;
    *lon = 360.0 / n * (mod(m, n) + xe);
    // For longitude -0.5 at latitude 0.5, m is -1 and wraps to zone 58 of 59, giving 359.5 here.
    if (*lon >= 180)
        *lon -= 360;
    return true;
}

uint32_t bits(const uint8_t *msg, int from, int count)
{
    uint32_t v = 0;
    for (int k = from; k < from + count; k++)
        v = v << 1 | ((msg[k >> 3] >> (7 - (k & 7))) & 1u);
    return v;
}

} // namespace

TEST(SynthAdsb, PositionsAndCallsignsDecodeBack)
{
    const double places[][2] = {{59.437, 24.7536}, {-33.8688, 151.2093}, {0.5, -0.5},
                                {51.47, -0.4543}, {78.2, 15.6}};
    for (const auto &pl : places) {
        uint8_t even[14], odd[14];
        ASSERT_EQ(synth_airborne_position(even, 0x4840D6, pl[0], pl[1], 38000, 0), 14u);
        synth_airborne_position(odd, 0x4840D6, pl[0], pl[1], 38000, 1);
        EXPECT_EQ(synth_parity(even, 14), bits(even, 88, 24));
        EXPECT_EQ(bits(even, 32, 5), 11u) << "type code";
        EXPECT_EQ(bits(even, 53, 1), 0u);
        EXPECT_EQ(bits(odd, 53, 1), 1u);
        // 38000 ft: (38000 + 1000) / 25 = 1560, the Q bit after its seventh bit.
        EXPECT_EQ(bits(even, 40, 12), ((1560u & 0x7F0u) << 1) | 0x10u | (1560u & 0xFu));
        double lat, lon;
        ASSERT_TRUE(cpr_decode(bits(even, 54, 17), bits(even, 71, 17), bits(odd, 54, 17),
                               bits(odd, 71, 17), &lat, &lon));
        // One step of the encoding is about 5 m.
        EXPECT_NEAR(lat, pl[0], 1e-4) << pl[0] << " " << pl[1];
        // Wider than for latitude: at 78.2 degrees there are 12 zones of 30 degrees, and one step
        // is 30 / 131072 = 0.00023 degrees.
        EXPECT_NEAR(lon, pl[1], 2e-4) << pl[0] << " " << pl[1];
    }

    uint8_t id[14];
    ASSERT_EQ(synth_identification(id, 0xABCDEF, "TVK0042"), 14u);
    EXPECT_EQ(bits(id, 32, 5), 4u);
    // Indexed by the 6-bit code: letters from 1, space at 32, digits from 48. A code without a
    // character gives #, which the expected text lacks.
    const char charset[] = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
    std::string text;
    for (int k = 0; k < 8; k++)
        text += charset[bits(id, 40 + 6 * k, 6)];
    EXPECT_EQ(text, "TVK0042 ");
    EXPECT_EQ(synth_parity(id, 14), bits(id, 88, 24));
}
