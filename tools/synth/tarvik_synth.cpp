// tarvik_synth: writes a raw sample file (unsigned 16-bit little-endian
// 12-bit codes) with synthesised Mode S traffic.
#include "synth.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns command-line options into a scene, joins its random replies with those given by -M, and
// renders the result to a sample file in chunks, so the sample buffers stay the same size for any
// duration. The reply list and the 2.4 MSPS file are made from the same merged array, while the
// aircraft list is made from the random replies alone. Reply starts are counted in samples, so the
// sample rate has to be settled before the scene is generated. The I/Q file comes last and only
// after the main file was written without error.
void usage(FILE *f)
{
    fputs("usage: tarvik_synth -o FILE [options]\n"
          "  -o FILE      output sample file (raw unsigned 16-bit little-endian)\n"
          "  -m MHZ       sample rate 12, 20 or 24 (default 12)\n"
          "  -s SEED      random seed (default 1)\n"
          "  -a N         aircraft in the random scene (default 50; 0 with -M: none)\n"
          "  -d SECONDS   duration (default 1)\n"
          "  -n RMS       noise, ADC codes rms (default 25)\n"
          "  -S LO:HI     SNR range in dB, 20 log10(amplitude / noise) (default 6:40)\n"
          "  -f HZ        largest carrier offset per aircraft (default 200000)\n"
          "  -R RATE      replies per second per aircraft (default 20)\n"
          "  -M HEX@START[@AMP]  add one reply: bytes, start in samples, amplitude\n"
          "  -t FILE      write the replies as lines \"start_sample amplitude hex\"\n"
          "  -I FILE      also write the scene as 2.4 MSPS 8-bit unsigned I/Q pairs\n"
          "  -P LAT:LON   DF 17 replies carry callsigns and positions around LAT, LON\n"
          "  -A FILE      with -P: write the aircraft as lines \"address callsign lat lon altitude\"\n"
          "  -h           this help\n",
          f);
}

bool parse_hex(const char *s, size_t n, uint8_t *out, uint32_t *len)
{
    // Only 7-byte and 14-byte messages are taken, as 14 or 28 digits. The length is passed in
    // because the digits are followed by '@', not by a terminator.
    if (n != 14 && n != 28)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char *end;
        unsigned long v = strtoul(b, &end, 16);
        // strtoul stops at the first character it cannot use: for "4G" end points at the G and the
        // reply is refused.
        if (*end)
            return false;
        out[i / 2] = static_cast<uint8_t>(v);
    }
    *len = static_cast<uint32_t>(n / 2);
    return true;
}

bool parse_reply(const char *arg, synth_reply *rep, double default_amp)
{
    // The first '@' ends the hex digits. The record is cleared before it is filled because main
    // passes a slot fresh from realloc, whose contents are undefined.
    const char *at = strchr(arg, '@');
    if (!at)
        return false;
    *rep = synth_reply{};
    if (!parse_hex(arg, static_cast<size_t>(at - arg), rep->msg, &rep->len))
        return false;
    char *end;
    rep->start = strtod(at + 1, &end);
    rep->amplitude = default_amp;
    if (*end == '@')
        rep->amplitude = strtod(end + 1, &end);
    // end stands behind the last number read, so trailing text fails here. "@1200.5@800" gives
    // start 1200.5 and amplitude 800; without the second '@' the amplitude stays at default_amp. A
    // start that is negative or not a number fails the comparison.
    return *end == 0 && rep->start >= 0.0;
}

// The scene at 2.4 MSPS as 8-bit I/Q pairs: the same replies at the same
// times and the same noise level.
int write_iq8(const char *path, const synth_config *cfg, const synth_reply *all, size_t count,
              double duration)
{
    const uint32_t rate = 2400000;
    // A copy with only the rate changed, so noise level and seed carry over from the main file.
    synth_config iq = *cfg;
    iq.samplerate = rate;
    // With no replies one element is still requested, since malloc(0) may return null and would
    // then look like a failure.
    synth_reply *moved = static_cast<synth_reply *>(malloc((count ? count : 1) * sizeof *moved));
    const size_t chunk = 1u << 20;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(chunk * 2));
    FILE *f = fopen(path, "wb");
    if (!moved || !bytes || !f) {
        fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
        free(moved);
        free(bytes);
        if (f)
            fclose(f);
        return 1;
    }
    for (size_t i = 0; i < count; i++) {
        moved[i] = all[i];
        // Starts are sample counts, so they scale with the rate: 12000 at 12 MHz is 1 ms and
        // becomes 2400. The caller's array stays untouched.
        moved[i].start = all[i].start * rate / cfg->samplerate;
    }
    uint64_t total = static_cast<uint64_t>(std::llround(duration * rate));
    int status = 0;
    for (uint64_t first = 0; first < total && status == 0; first += chunk) {
        // The last chunk is cut to what remains: one second is 2400000 pairs, that is two chunks
        // of 1048576 and one of 302848.
        size_t n = total - first < chunk ? static_cast<size_t>(total - first) : chunk;
        synth_render_iq8(&iq, moved, count, first, bytes, n);
        if (fwrite(bytes, 1, n * 2, f) != n * 2)
            status = 1;
    }
    // Buffered data may reach the disk only at this point, so a full disk can show up here
    // although the fwrite calls succeeded.
    if (fclose(f) != 0)
        status = 1;
    if (status)
        fprintf(stderr, "write failed: %s\n", strerror(errno));
    free(moved);
    free(bytes);
    return status;
}

// One line per aircraft of the random scene that sent a DF 17 reply.
bool write_aircraft(const char *path, const synth_scene_config *scene, const synth_reply *r,
                    size_t n)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return false;
    // Holds the addresses already written. Each reply adds at most one, so n entries are enough.
    uint32_t *seen = static_cast<uint32_t *>(malloc((n ? n : 1) * sizeof *seen));
    size_t count = 0;
    for (size_t i = 0; seen && i < n; i++) {
        // The format is in the top five bits of the first byte: 0x8D >> 3 is 17. Other formats are
        // skipped, so bytes 1 to 3 can be read as the address below.
        if (r[i].msg[0] >> 3 != 17)
            continue;
        const uint32_t address = (uint32_t)r[i].msg[1] << 16 | (uint32_t)r[i].msg[2] << 8 |
                                 r[i].msg[3];
        bool known = false;
        for (size_t k = 0; k < count && !known; k++)
            known = seen[k] == address;
        if (known)
            continue;
        seen[count++] = address;
        synth_aircraft a;
        // Callsign and position are worked out again from scene and address instead of being kept
        // with the replies, so scene must be the one the replies were generated from.
        synth_adsb_aircraft(scene, address, &a);
        fprintf(f, "%06X %s %.6f %.6f %d\n", a.address, a.callsign, a.lat, a.lon, a.altitude_ft);
    }
    const bool ok = seen != nullptr;
    free(seen);
    // fclose stands first so that the file is closed even when the allocation failed.
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *out_path = nullptr, *truth_path = nullptr, *aircraft_path = nullptr;
    const char *iq_path = nullptr;
    uint32_t mhz = 12;
    synth_scene_config scene = synth_default_scene(12000000u);
    bool aircraft_given = false;
    synth_reply *extra = nullptr;
    size_t extra_count = 0;
    int opt;
    while ((opt = getopt(argc, argv, "o:m:s:a:d:n:S:f:R:M:t:P:A:I:h")) != -1) {
        switch (opt) {
        case 'o': out_path = optarg; break;
        case 'm': mhz = static_cast<uint32_t>(strtoul(optarg, nullptr, 10)); break;
        case 's': scene.seed = strtoull(optarg, nullptr, 10); break;
        case 'a':
            scene.aircraft = static_cast<uint32_t>(strtoul(optarg, nullptr, 10));
            aircraft_given = true;
            break;
        case 'd': scene.duration = strtod(optarg, nullptr); break;
        case 'n': scene.noise_rms = strtod(optarg, nullptr); break;
        case 'S':
            if (sscanf(optarg, "%lf:%lf", &scene.snr_min_db, &scene.snr_max_db) != 2) {
                fprintf(stderr, "bad SNR range: %s\n", optarg);
                return 1;
            }
            break;
        case 'f': scene.freq_offset_max = strtod(optarg, nullptr); break;
        case 'R': scene.replies_per_second = strtod(optarg, nullptr); break;
        case 'M': {
            void *p = realloc(extra, (extra_count + 1) * sizeof *extra);
            if (!p) {
                fputs("out of memory\n", stderr);
                return 1;
            }
            extra = static_cast<synth_reply *>(p);
            // The new slot counts only once it has parsed; extra_count is raised afterwards.
            if (!parse_reply(optarg, &extra[extra_count], 1000.0)) {
                fprintf(stderr, "bad reply (HEX@START[@AMP]): %s\n", optarg);
                return 1;
            }
            extra_count++;
            break;
        }
        case 't': truth_path = optarg; break;
        case 'I': iq_path = optarg; break;
        case 'P':
            // Written as a negated "<=" because comparisons with a NaN are false: "nan:10" is
            // refused here, whereas a plain "> 80" test would let it through.
            if (sscanf(optarg, "%lf:%lf", &scene.ref_lat, &scene.ref_lon) != 2 ||
                !(std::fabs(scene.ref_lat) <= 80) || !(std::fabs(scene.ref_lon) <= 180)) {
                fprintf(stderr, "bad position (LAT:LON): %s\n", optarg);
                return 1;
            }
            scene.adsb_content = true;
            break;
        case 'A': aircraft_path = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
    }
    if (!out_path || optind != argc) {
        usage(stderr);
        return 1;
    }
    if (mhz != 12 && mhz != 20 && mhz != 24) {
        fprintf(stderr, "sample rate must be 12, 20 or 24 MHz\n");
        return 1;
    }
    // The negated form also refuses a NaN, and text that is not a number, which strtod turns into
    // 0.
    if (!(scene.duration > 0.0) || scene.duration > 3600.0) {
        fprintf(stderr, "duration must be above 0 and at most 3600 s\n");
        return 1;
    }
    // -M alone means just the given replies; with -a as well, both kinds are mixed. Zero aircraft
    // makes synth_random_scene return an empty list.
    if (extra_count && !aircraft_given)
        scene.aircraft = 0;
    // Set after the option loop so that -m works in any position, and before the scene is
    // generated because the starts depend on it.
    scene.samplerate = mhz * 1000000u;

    synth_reply *random = nullptr;
    size_t random_count = synth_random_scene(&scene, &random);
    size_t count = random_count + extra_count;
    synth_reply *all = static_cast<synth_reply *>(malloc((count ? count : 1) * sizeof *all));
    if (!all) {
        fputs("out of memory\n", stderr);
        return 1;
    }
    for (size_t i = 0; i < random_count; i++)
        all[i] = random[i];
    // The merged array holds the random replies by start time, then the -M replies in option
    // order.
    for (size_t i = 0; i < extra_count; i++) {
        all[random_count + i] = extra[i];
        all[random_count + i].freq_offset = 0.0;
    }
    free(extra);

    synth_config cfg = synth_default_config(scene.samplerate);
    cfg.noise_rms = scene.noise_rms;
    cfg.seed = scene.seed;

    if (truth_path) {
        FILE *t = fopen(truth_path, "w");
        if (!t) {
            fprintf(stderr, "cannot open %s: %s\n", truth_path, strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < count; i++) {
            fprintf(t, "%.3f %.1f ", all[i].start, all[i].amplitude);
            for (uint32_t k = 0; k < all[i].len; k++)
                fprintf(t, "%02X", all[i].msg[k]);
            fputc('\n', t);
        }
        fclose(t);
    }

    // Takes random rather than all, so -M replies do not appear in the aircraft list; this has to
    // happen before random is freed.
    if (aircraft_path && !write_aircraft(aircraft_path, &scene, random, random_count)) {
        fprintf(stderr, "cannot write %s: %s\n", aircraft_path, strerror(errno));
        return 1;
    }
    free(random);

    FILE *f = fopen(out_path, "wb");
    if (!f) {
        fprintf(stderr, "cannot open %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    uint64_t total = static_cast<uint64_t>(std::llround(scene.duration * scene.samplerate));
    const size_t chunk = 1u << 20;
    uint16_t *buf = static_cast<uint16_t *>(malloc(chunk * sizeof *buf));
    uint8_t *bytes = static_cast<uint8_t *>(malloc(chunk * 2));
    if (!buf || !bytes) {
        fputs("out of memory\n", stderr);
        return 1;
    }
    int status = 0;
    for (uint64_t first = 0; first < total; first += chunk) {
        size_t n = total - first < chunk ? static_cast<size_t>(total - first) : chunk;
        synth_render(&cfg, all, count, first, buf, n);
        for (size_t i = 0; i < n; i++) {
            // Low byte first whatever the host's byte order: code 0x0ABC is written as BC 0A.
            bytes[2 * i] = static_cast<uint8_t>(buf[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(buf[i] >> 8);
        }
        if (fwrite(bytes, 1, n * 2, f) != n * 2) {
            fprintf(stderr, "write failed: %s\n", strerror(errno));
            status = 1;
            break;
        }
    }
    // The status test avoids a second message when the loop has already reported a failed write.
    if (fclose(f) != 0 && status == 0) {
        fprintf(stderr, "write failed: %s\n", strerror(errno));
        status = 1;
    }
    free(buf);
    free(bytes);
    if (status == 0 && iq_path)
        status = write_iq8(iq_path, &cfg, all, count, scene.duration);
    free(all);
    return status;
}
