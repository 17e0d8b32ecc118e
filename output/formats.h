// Frame writers of the four output formats and their table.
#pragma once

#include <cstdint>

inline constexpr int OUTPUT_FORMAT_COUNT = 4;
inline constexpr int FORMAT_AVR = 0;
inline constexpr int FORMAT_AVR_STRICT = 1;
inline constexpr int FORMAT_TKAVR = 2;  // default format, and standard output
inline constexpr int FORMAT_BEAST = 3;

// Largest output of one write (a TKAVR line of a 14-byte frame and its NUL).
inline constexpr int FRAME_WRITE_MAX = 50;

// Formats one frame at out and returns the position just past its output.
// out must have FRAME_WRITE_MAX bytes of room. Only the low 8 bits of len and
// samples_per_chip and the low 16 bits of level are used; samples_per_chip is
// never 0. timestamp is the frame's sample index. The text writers also store
// a NUL at the returned position (not counted). No allocation, no state, no
// failure; the Beast writer reads settings.rssi_mode.
typedef char *frame_writer(char *out, const uint8_t *msg, unsigned len, uint64_t timestamp,
                           unsigned samples_per_chip, unsigned level);

frame_writer write_frame_avr;
// As AVR for downlink formats 11, 17, 18 and 19; writes nothing for the rest.
frame_writer write_frame_avr_strict;
// AVR line followed by "%08X;%02X;%04X;" of timestamp, samples_per_chip, level.
frame_writer write_frame_tk_avr;
// Binary: 0x1A, type, 12 MHz timestamp, signal byte, frame; 0x1A doubled.
frame_writer write_frame_beast;

struct frame_format {
    const char *name;
    frame_writer *write;
};

// Indexed by format: avr, avr-strict, tkavr, beast.
extern const frame_format write_frame_format[OUTPUT_FORMAT_COUNT];
extern const char *const mode_names[OUTPUT_FORMAT_COUNT];

// Format index 0..3 of name (ASCII case ignored), -1 when none matches.
int get_format_from_str(const char *name);
