// Mode S reply synthesiser: renders replies into raw receiver samples.
//
// Output form: unsigned 16-bit words holding 12-bit codes 0..4095 around
// mid-scale 2048, real-valued, with the 1090 MHz carrier at an intermediate
// frequency of samplerate / 4 (the same form as the receiver's samples).
//
//   sample[i] = clamp(round(2048 + noise(i) + sum over replies of
//               A * level(i - start) * cos(2 pi (1/4 + f/fs) (i - start) + phase)))
//
// level() is the reply's chip pattern (preamble pulses in chips 0, 2, 7, 9;
// data bit k in chips 16 + 2k (1) or 17 + 2k (0), one chip = 0.5 us) with
// raised-cosine rise and fall edges. Overlapping replies add. Noise is white
// Gaussian from a counter-based generator, so rendering in chunks gives the
// same samples as rendering at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct synth_reply {
    uint8_t msg[14];      // transmission order, MSB first
    uint32_t len;         // bytes: 7 or 14
    double start;         // leading edge of the first preamble pulse, in samples (fractional)
    double amplitude;     // carrier peak, ADC codes
    double phase;         // carrier phase at start, radians
    double freq_offset;   // Hz above 1090 MHz
};

struct synth_config {
    uint32_t samplerate;  // 12 000 000, 20 000 000 or 24 000 000
    double noise_rms;     // ADC codes; 0 for none
    uint64_t seed;        // noise generator
    double rise_time;     // seconds, 10 % to 90 %-ish raised-cosine width; 0 = square
    double fall_time;     // seconds
};

// Defaults: 12 MSPS, noise 0, seed 1, rise 50 ns, fall 100 ns.
synth_config synth_default_config(uint32_t samplerate);

// Samples per 0.5 us chip (6, 10, 12) for a sample rate.
uint32_t synth_samples_per_chip(uint32_t samplerate);

// Samples a reply spans from start: (16 + 2 * 8 * len) chips.
double synth_reply_samples(const synth_config *cfg, const synth_reply *reply);

// Renders samples [first, first + n) of the scene into out. Replies may be
// in any order. Returns nothing; cannot fail.
void synth_render(const synth_config *cfg, const synth_reply *replies, size_t count,
                  uint64_t first, uint16_t *out, size_t n);

// The same replies as complex baseband for decoders that read 8-bit I/Q
// recordings: n unsigned pairs (I, Q) around 127.5 from pair index first, at
// cfg->samplerate (any rate; 2 400 000 for the usual ones), replies' start
// in samples of that rate. Amplitude and noise (per component) are scaled
// from 12-bit codes to 8-bit ones (1/16), the carrier at baseband plus the
// reply's offset; values clamp to 0..255.
void synth_render_iq8(const synth_config *cfg, const synth_reply *replies, size_t count,
                      uint64_t first, uint8_t *out, size_t n);

// --- Messages ---------------------------------------------------------------

// Mode S parity (bitwise, independent of the decoder's tables): 24-bit
// remainder of the data bytes (all but the last 3) of a len-byte message.
uint32_t synth_parity(const uint8_t *msg, uint32_t len);

// Writes the parity field of a len-byte message: parity XOR overlay.
// overlay = 0 for plain parity, the aircraft address for the address/parity
// formats (0, 4, 5, 16, 20, 21, 24..), the interrogator code for DF 11.
void synth_set_parity(uint8_t *msg, uint32_t len, uint32_t overlay);

// Message length in bytes for a downlink format: 14 for DF >= 16, else 7.
uint32_t synth_df_len(uint32_t df);

// Builds a valid message of format df for address (24 bits). body supplies
// the data bytes after byte 0 (len - 4 bytes), or for DF 11/17/18/19 after
// the address in bytes 1..3 (len - 7 bytes); nullptr for zeros. ca is the low 3 bits of byte 0. For DF 11 the
// interrogator code ic overlays the parity; for address/parity formats the
// address does. Returns the length in bytes.
uint32_t synth_message(uint8_t *msg, uint32_t df, uint32_t ca, uint32_t address,
                       const uint8_t *body, uint32_t ic);

// Same with body bits from a seed (deterministic). Returns the length.
uint32_t synth_random_message(uint8_t *msg, uint32_t df, uint32_t address, uint64_t seed);

// --- Scenes -----------------------------------------------------------------

struct synth_scene_config {
    uint32_t samplerate;
    uint64_t seed;
    uint32_t aircraft;        // distinct addresses
    double duration;          // seconds
    double snr_min_db;        // 20 log10(amplitude / noise_rms), per aircraft
    double snr_max_db;
    double noise_rms;         // ADC codes
    double freq_offset_max;   // Hz, per aircraft, uniform in +-this
    double replies_per_second;// per aircraft, all formats together
    bool adsb_content;        // DF 17 replies carry identification and positions
    double ref_lat;           // degrees: the aircraft are around this point
    double ref_lon;
};

// Realistic defaults: 50 aircraft, 1 s, SNR 6..40 dB, noise 25 codes,
// +-200 kHz, 20 replies/s (about half DF 17/18, the rest DF 11, 4, 5, 20, 21, 0).
synth_scene_config synth_default_scene(uint32_t samplerate);

// Random scene: replies sorted by start, each aircraft with its own address,
// level, frequency offset; carrier phase random per reply; overlaps happen as
// they would. *out receives a malloc'd array (free() it); returns the count,
// or 0 with *out = nullptr when allocation fails or there is nothing to do.
size_t synth_random_scene(const synth_scene_config *scene, synth_reply **out);

// --- ADS-B contents ----------------------------------------------------------

// What the extended squitters of one aircraft tell with adsb_content on: its
// callsign ("TVK" and four digits), a fixed position around the scene's
// reference point and a barometric altitude, all from the address. The DF 17
// replies of the aircraft take turns: identification, even position, odd
// position.
struct synth_aircraft {
    uint32_t address;
    char callsign[9];
    double lat;
    double lon;
    int altitude_ft;
};
void synth_adsb_aircraft(const synth_scene_config *scene, uint32_t address, synth_aircraft *out);

// Compact position encoding of an airborne position, 17 bits each; odd
// selects the odd format.
void synth_cpr_encode(double lat, double lon, int odd, uint32_t *lat17, uint32_t *lon17);

// DF 17 identification (type code 4) with up to 8 characters A-Z, 0-9 and
// space. Returns the length, 14.
uint32_t synth_identification(uint8_t *msg, uint32_t address, const char *callsign);

// DF 17 airborne position (type code 11, barometric altitude). Returns 14.
uint32_t synth_airborne_position(uint8_t *msg, uint32_t address, double lat, double lon,
                                 int altitude_ft, int odd);
