/*
 * Turns one frame into the bytes of an output format. Each writer starts at out and returns the
 * new end, so the helpers chain and no length has to be tracked. The text writers share one hex
 * body and line ending, while the binary one doubles marker bytes as it goes. Callers pick a
 * writer by index from write_frame_format, and get_format_from_str finds that same index from a
 * name.
 */
#include "formats.h"

#include <strings.h>

#include <cstring>

#include "settings.h"

namespace {

// Two upper-case hexadecimal digits per byte value, high nibble first.
struct hex_table {
    char pair[256][2];
};

// Runs at compile time because hex is constexpr, so the table is ready before any writer can be
// called.
constexpr hex_table make_hex_table()
{
    hex_table t{};
    const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; i++) {
        // For i = 0x4B, i >> 4 is 4 and i & 15 is 11, which gives the pair "4B".
        t.pair[i][0] = digits[i >> 4];
        t.pair[i][1] = digits[i & 15];
    }
    return t;
}

constexpr hex_table hex = make_hex_table();

inline char *put_hex(char *out, const uint8_t *bytes, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        memcpy(out, hex.pair[bytes[i]], 2);
        out += 2;
    }
    return out;
}

// "*<hex>;" shared by the three text formats.
inline char *put_avr_body(char *out, const uint8_t *msg, unsigned len)
{
    *out++ = '*';
    out = put_hex(out, msg, len);
    *out++ = ';';
    return out;
}

inline char *put_line_end(char *out)
{
    out[0] = '\r';
    out[1] = '\n';
    out[2] = '\0';
    // Points at the NUL, so the next frame written here overwrites it.
    return out + 2;
}

inline char *put_beast_byte(char *out, uint8_t b)
{
    *out++ = (char)b;
    // Doubling lets a reader tell a 0x1A inside the data from the single one that starts a frame.
    if (b == 0x1A)
        *out++ = (char)b;
    return out;
}

} // namespace

// Must keep the order of write_frame_format and the FORMAT_ constants, since positions here are
// returned as format indexes.
const char *const mode_names[OUTPUT_FORMAT_COUNT] = {"avr", "avr-strict", "tkavr", "beast"};

const frame_format write_frame_format[OUTPUT_FORMAT_COUNT] = {
    {.name = "avr", .write = write_frame_avr},
    {.name = "avr-strict", .write = write_frame_avr_strict},
    {.name = "tkavr", .write = write_frame_tk_avr},
    {.name = "beast", .write = write_frame_beast},
};

char *write_frame_avr(char *out, const uint8_t *msg, unsigned len, uint64_t timestamp,
                      unsigned samples_per_chip, unsigned level)
{
    (void)timestamp;
    (void)samples_per_chip;
    (void)level;
    out = put_avr_body(out, msg, len & 0xFF);
    return put_line_end(out);
}

char *write_frame_avr_strict(char *out, const uint8_t *msg, unsigned len, uint64_t timestamp,
                             unsigned samples_per_chip, unsigned level)
{
    if ((len & 0xFF) == 0)
        return out; // no first byte, so no downlink format to pass
    // The top five bits of the first byte: 0x8D >> 3 is 17 and passes, 0x20 >> 3 is 4 and writes
    // nothing.
    const unsigned df = msg[0] >> 3;
    if (df != 11 && df != 17 && df != 18 && df != 19)
        return out;
    return write_frame_avr(out, msg, len, timestamp, samples_per_chip, level);
}

char *write_frame_tk_avr(char *out, const uint8_t *msg, unsigned len, uint64_t timestamp,
                         unsigned samples_per_chip, unsigned level)
{
    out = put_avr_body(out, msg, len & 0xFF);
    // "%08X;%02X;%04X;" written directly: same bytes as the formatter, no call.
    const uint32_t ts = (uint32_t)timestamp;
    // Only the low 32 bits of the timestamp are printed, so the value wraps after 2^32 samples.
    const uint8_t tail[7] = {(uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8),
                             (uint8_t)ts,         (uint8_t)samples_per_chip,
                             (uint8_t)(level >> 8), (uint8_t)level};
    out = put_hex(out, tail, 4);
    *out++ = ';';
    out = put_hex(out, tail + 4, 1);
    *out++ = ';';
    out = put_hex(out, tail + 5, 2);
    *out++ = ';';
    return put_line_end(out);
}

char *write_frame_beast(char *out, const uint8_t *msg, unsigned len, uint64_t timestamp,
                        unsigned samples_per_chip, unsigned level)
{
    len &= 0xFF;
    const uint64_t r = samples_per_chip & 0xFF;
    level &= 0xFFFF;

    *out++ = 0x1A;
    *out++ = len == 7 ? '2' : '3';

    // Sample index to a 12 MHz count, rounded half up; 52 bits keep 6*T in range.
    const uint64_t t = timestamp & ((UINT64_C(1) << 52) - 1);
    // With t = 3 and r = 4 the exact 4.5 becomes (18 + 2) / 4 = 5. The loop sends the low 48 bits,
    // high byte first.
    const uint64_t t12 = (6 * t + r / 2) / r;
    for (int shift = 40; shift >= 0; shift -= 8)
        out = put_beast_byte(out, (uint8_t)(t12 >> shift));

    uint32_t s;
    if (settings.rssi_mode == 2) {
        // Level 10000 gives 2030000 >> 15 = 61, against 39 in the other branch. Levels from 41324
        // up are held at 255 to fit the byte.
        const uint32_t v = level * 203;
        s = v > 0x7FFFFF ? 255 : v >> 15;
    } else {
        s = level >> 8;
    }
    // Low levels shift down to 0; the signal byte sent is at least 1.
    if (s == 0)
        s = 1;
    out = put_beast_byte(out, (uint8_t)s);

    // Even with each byte doubled, a 14-byte frame takes 2 + 12 + 2 + 28 = 44 bytes, within
    // FRAME_WRITE_MAX.
    for (unsigned i = 0; i < len; i++)
        out = put_beast_byte(out, msg[i]);
    return out;
}

int get_format_from_str(const char *name)
{
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++)
        if (strcasecmp(name, mode_names[i]) == 0)
            return i;
    return -1;
}
