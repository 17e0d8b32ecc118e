// Mode S parity and the error syndrome tables.
#include "parity.h"

#include <cstdio>
#include <cstring>

// Computes 24-bit parity syndromes and maps them back to the flipped bits that cause them.
// parity_tables_build fills the tables in stages: byte remainders first, then the error tables,
// made by running compute_syndrome on messages with only the error bits set. The syndrome is
// linear, so such a pattern gives the same value on top of any valid message. search2 repairs a
// message in place from the two-bit table.
uint32_t crc_lut[256];
uint32_t crc_place[11][256];
uint32_t syndrome_long_crc[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
uint32_t syndrome_long_bit[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
uint32_t syndrome_short_crc[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
uint32_t syndrome_short_bit[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
uint32_t syndrome_2bit_crc[SYNDROME2_BUCKETS * SYNDROME2_SLOTS];
uint8_t syndrome_2bit[SYNDROME2_BUCKETS * SYNDROME2_SLOTS][2];
int32_t lut_initialized = -1;

namespace {

// Formats whose address is in the clear: a two-bit repair must land in one.
constexpr uint32_t DF_SEARCH2_OK = 0x000E0800u;

inline void flip_bit(uint8_t *msg, uint32_t k)
{
    // Flipping twice restores the bit, which search2 relies on to undo a repair.
    msg[k >> 3] ^= static_cast<uint8_t>(0x80u >> (k & 7));
}

} // namespace

void generate_crc_lut()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 16;
        // The polynomial constant lacks its top term, so bits pushed past bit 23 stay until the
        // mask below removes them. Entry 1 reaches 0x800000 after seven shifts and ends as
        // 0xFFF409.
        for (int b = 0; b < 8; b++)
            r = (r & 0x800000u) ? ((r << 1) ^ PARITY_POLY) : (r << 1);
        crc_lut[i] = r & 0xFFFFFFu;
    }
    for (uint32_t b = 0; b < 11; b++) {
        for (uint32_t v = 0; v < 256; v++) {
            // Needs crc_lut complete. Place b is followed by 10 - b zero bytes, so place 10 equals
            // crc_lut itself.
            uint32_t c = crc_update(0, static_cast<uint8_t>(v));
            for (uint32_t rest = b + 1; rest < 11; rest++)
                c = crc_update(c, 0);
            crc_place[b][v] = c;
        }
    }
}

uint32_t compute_syndrome(const uint8_t *msg, int n)
{
    // Independent lookups rather than the chain of crc_update, whose steps
    // each wait for the one before.
    const uint32_t(*place)[256] = crc_place + 11 - (n - 3);
    uint32_t c = 0;
    // Each byte's remainder is looked up as if the others were zero; by linearity their XOR is the
    // remainder of all the data.
    for (int i = 0; i < n - 3; i++)
        c ^= place[i][msg[i]];
    uint32_t parity = (static_cast<uint32_t>(msg[n - 3]) << 16) |
                      (static_cast<uint32_t>(msg[n - 2]) << 8) | msg[n - 1];
    return c ^ parity;
}

uint32_t syndrome2_bucket(uint32_t x)
{
    uint32_t h = ((x >> 13) ^ x) * 0x05C8B2FDu;
    h ^= h >> 23;
    return h % SYNDROME2_BUCKETS;
}

void generate_syndrome1_table(int bits)
{
    uint32_t *crc = bits == 112 ? syndrome_long_crc : syndrome_short_crc;
    uint32_t *pos = bits == 112 ? syndrome_long_bit : syndrome_short_bit;
    uint32_t fill[SYNDROME1_BUCKETS] = {};
    uint8_t msg[14];
    for (int k = 0; k < bits; k++) {
        memset(msg, 0, sizeof msg);
        flip_bit(msg, static_cast<uint32_t>(k));
        uint32_t x = compute_syndrome(msg, bits / 8);
        uint32_t b = syndrome1_bucket(x);
        // A pattern that finds its bucket full is reported and left out; that error then cannot be
        // corrected, while the other entries still work.
        if (fill[b] >= SYNDROME1_SLOTS) {
            fputs("syndrome1: bucket overflow\n", stderr);
            continue;
        }
        uint32_t e = b * SYNDROME1_SLOTS + fill[b]++;
        crc[e] = x;
        pos[e] = static_cast<uint32_t>(k);
    }
}

void generate_syndrome_2bit()
{
    uint16_t fill[SYNDROME2_BUCKETS] = {};
    uint8_t msg[14];
    for (uint32_t b = 0; b < 111; b++) {
        // c starts above b, so each of the 6216 pairs is tried once, lower bit first.
        for (uint32_t c = b + 1; c < 112; c++) {
            memset(msg, 0, sizeof msg);
            flip_bit(msg, b);
            flip_bit(msg, c);
            uint32_t x = compute_syndrome(msg, 14);
            uint32_t k = syndrome2_bucket(x);
            if (fill[k] >= SYNDROME2_SLOTS) {
                fputs("syndrome2: bucket overflow\n", stderr);
                continue;
            }
            uint32_t e = k * SYNDROME2_SLOTS + fill[k]++;
            syndrome_2bit_crc[e] = x;
            syndrome_2bit[e][0] = static_cast<uint8_t>(b);
            syndrome_2bit[e][1] = static_cast<uint8_t>(c);
        }
    }
}

int search2(uint8_t *msg, uint32_t x)
{
    // A zero syndrome would match empty slots, which hold 0.
    if (x == 0)
        return 0;
    uint32_t e = syndrome2_bucket(x) * SYNDROME2_SLOTS;
    const uint32_t *slots = syndrome_2bit_crc + e;
    // Fixed-width compare of all 8 slots; the first match in slot order wins.
    uint32_t mask = 0;
    for (uint32_t s = 0; s < SYNDROME2_SLOTS; s++)
        mask |= static_cast<uint32_t>(slots[s] == x) << s;
    if (!mask)
        return 0;
    e += static_cast<uint32_t>(__builtin_ctz(mask));
    uint32_t lo = syndrome_2bit[e][0];
    uint32_t hi = syndrome_2bit[e][1];
    flip_bit(msg, lo);
    flip_bit(msg, hi);
    // Tested after the flips because an error can lie in the format field itself.
    if ((DF_SEARCH2_OK >> (msg[0] >> 3)) & 1u)
        return 2;
    flip_bit(msg, lo);
    flip_bit(msg, hi);
    return 0;
}

void parity_tables_build(uint32_t fec_bits)
{
    if (lut_initialized == -1) {
        generate_crc_lut();
        lut_initialized = 0;
    }
    if (fec_bits == 0)
        return;
    // A later call with a larger fec_bits resumes from the stage reached and adds just what is
    // lacking.
    if (lut_initialized == 0) {
        generate_syndrome1_table(112);
        generate_syndrome1_table(56);
        lut_initialized = 1;
    }
    if (fec_bits > 1 && lut_initialized == 1) {
        generate_syndrome_2bit();
        lut_initialized = 2;
    }
}
