// Synthesised recordings for the tests of frames from files, pacing and the
// recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "live_support.h"
#include "synth.h"

namespace file_frames {

// seconds of a random scene of aircraft at rate (noise 25 codes, SNR 10..40 dB).
inline std::vector<uint16_t> render_scene(uint32_t rate, double seconds, uint32_t aircraft,
                                          uint64_t seed)
{
    synth_scene_config sc = synth_default_scene(rate);
    sc.duration = seconds;
    sc.aircraft = aircraft;
    sc.seed = seed;
    sc.snr_min_db = 10;
    synth_reply *replies = nullptr;
    const size_t n = synth_random_scene(&sc, &replies);
    synth_config cfg = synth_default_config(rate);
    cfg.noise_rms = sc.noise_rms;
    cfg.seed = seed;
    std::vector<uint16_t> out((size_t)(seconds * rate));
    synth_render(&cfg, replies, n, 0, out.data(), out.size());
    free(replies);
    return out;
}

// Little-endian samples, the whole vector repeats times over.
inline bool write_samples(const std::string &path, const std::vector<uint16_t> &s, int repeats)
{
    std::vector<uint8_t> bytes(2 * s.size());
    for (size_t i = 0; i < s.size(); i++) {
        bytes[2 * i] = (uint8_t)s[i];
        bytes[2 * i + 1] = (uint8_t)(s[i] >> 8);
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = true;
    for (int k = 0; k < repeats; k++)
        ok = ok && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Starts the simulated-receiver build on the looped source with args and one
// listener per format, the receiver stalled until the clients are accepted,
// so that they get the stream from its first sample; paced at a quarter of
// the rate, so a loaded machine keeps up. extra goes into the scenario.
inline void start_stalled(live::process &p, std::vector<live::client> &clients,
                          std::vector<std::string> args, const std::vector<std::string> &formats,
                          const std::string &dir, const std::string &source,
                          const std::string &extra = "")
{
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + source +
                                                        "\nat 0 stall\nat 3000 unstall\n"
                                                        "speed 0.25\n" + extra));
    std::vector<uint16_t> ports;
    args.push_back("-v");
    for (const std::string &f : formats) {
        ports.push_back(live::free_port());
        args.push_back("-l");
        args.push_back(std::to_string(ports.back()) + ":" + f);
    }
    ASSERT_TRUE(p.start(args, dir + "/scenario"));
    clients = std::vector<live::client>(formats.size());
    for (size_t f = 0; f < formats.size(); f++)
        ASSERT_TRUE(clients[f].connect_to(ports[f], 5));
    ASSERT_TRUE(p.wait_err("Client connected from", formats.size(), 5)) << p.err();
    ASSERT_EQ(live::count_of(p.err(), "sim: unstall"), 0u) << "clients accepted too late";
}

// TKAVR frames of complete lines.
inline std::vector<live::frame> tkavr_frames(const std::vector<uint8_t> &bytes)
{
    std::string text(bytes.begin(), bytes.end());
    const size_t end = text.rfind("\r\n");
    text.resize(end == std::string::npos ? 0 : end + 2);
    std::vector<live::frame> out;
    std::string error;
    live::parse_tkavr(text, &out, &error);
    return out;
}

// Waits until a TKAVR client has a frame past sample index ts.
inline bool wait_tkavr_past(live::client &c, uint64_t ts, double timeout_s)
{
    for (int i = 0; i < timeout_s * 20; i++) {
        const std::vector<live::frame> f = tkavr_frames(c.data());
        if (!f.empty() && f.back().timestamp > ts)
            return true;
        usleep(50000);
    }
    return false;
}

} // namespace file_frames
