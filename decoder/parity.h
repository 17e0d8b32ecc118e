// Mode S parity (generator 0x1FFF409) and the error syndrome tables.
//
// Bit k of a message is bit 7 - (k % 8) of byte k / 8 (bit 0 = MSB of byte 0).
// The last 3 bytes of a 7- or 14-byte message are the parity field.
//
// The tables are process-wide, zero-initialised, built on demand by
// parity_tables_build() from adsb_parser_create() and never freed. They are
// written only while a parser is created (never two at once) and read
// without locks afterwards.
//
//   one-bit tables   64 buckets x 4 slots, element = bucket * 4 + slot
//                    h = ((x >> 11) ^ x) * 0x2127599B; b = (h ^ (h >> 22)) & 63
//   two-bit table    2842 buckets x 8 slots, element = bucket * 8 + slot
//                    h = ((x >> 13) ^ x) * 0x05C8B2FD; h ^= h >> 23; b = h % 2842
//   empty slots hold syndrome 0, which no error pattern has.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr uint32_t PARITY_POLY = 0xFFF409u;
inline constexpr uint32_t SYNDROME1_BUCKETS = 64;
inline constexpr uint32_t SYNDROME1_SLOTS = 4;
inline constexpr uint32_t SYNDROME2_BUCKETS = 2842;
inline constexpr uint32_t SYNDROME2_SLOTS = 8;
inline constexpr int32_t SYNDROME_NONE = -1;

// Byte-wise remainder table: entry i is byte i shifted through a zero remainder.
extern uint32_t crc_lut[256];
// Remainder of data byte v at place b of 11 data bytes, the others zero
// (a 56-bit message's 4 data bytes take places 7 to 10). Built with crc_lut.
extern uint32_t crc_place[11][256];

extern uint32_t syndrome_long_crc[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
extern uint32_t syndrome_long_bit[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
extern uint32_t syndrome_short_crc[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
extern uint32_t syndrome_short_bit[SYNDROME1_BUCKETS * SYNDROME1_SLOTS];
extern uint32_t syndrome_2bit_crc[SYNDROME2_BUCKETS * SYNDROME2_SLOTS];
extern uint8_t syndrome_2bit[SYNDROME2_BUCKETS * SYNDROME2_SLOTS][2]; // lower, higher

// -1 nothing built, 0 crc_lut, 1 also both one-bit tables, 2 also the
// two-bit table. Only grows.
extern int32_t lut_initialized;

// One step of the running remainder: feed data byte v into remainder c.
inline uint32_t crc_update(uint32_t c, uint8_t v)
{
    return ((c << 8) ^ crc_lut[((c >> 16) ^ v) & 0xFFu]) & 0xFFFFFFu;
}

// 24-bit syndrome of an n-byte message (n = 7 or 14): remainder of bytes
// 0..n-4 XOR the big-endian parity field. Needs crc_lut (state >= 0).
uint32_t compute_syndrome(const uint8_t *msg, int n);

// Bucket of a syndrome in the one-bit and in the two-bit tables.
inline uint32_t syndrome1_bucket(uint32_t x)
{
    uint32_t h = ((x >> 11) ^ x) * 0x2127599Bu;
    return (h ^ (h >> 22)) & 63u;
}
uint32_t syndrome2_bucket(uint32_t x);

// Bit position (0..bits-1) of the single error with syndrome x in a message
// of bits = 56 or 112 bits, or SYNDROME_NONE (also for x = 0). Inline: the
// search's screen asks it for most noise.
inline int32_t search1(int bits, uint32_t x)
{
    if (x == 0)
        return SYNDROME_NONE;
    const uint32_t *crc = bits == 112 ? syndrome_long_crc : syndrome_short_crc;
    const uint32_t *pos = bits == 112 ? syndrome_long_bit : syndrome_short_bit;
    uint32_t e = syndrome1_bucket(x) * SYNDROME1_SLOTS;
    for (uint32_t s = 0; s < SYNDROME1_SLOTS; s++)
        if (crc[e + s] == x)
            return static_cast<int32_t>(pos[e + s]);
    return SYNDROME_NONE;
}

// Whether search1 finds a single error for x. The search's screen asks it
// of most noise: one comparison of the four slots where SSE2 has it.
inline bool syndrome1_found(int bits, uint32_t x)
{
    static_assert(SYNDROME1_SLOTS == 4);
    const uint32_t *crc = (bits == 112 ? syndrome_long_crc : syndrome_short_crc) +
                          syndrome1_bucket(x) * SYNDROME1_SLOTS;
#if defined(__SSE2__)
    __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i *>(crc));
    __m128i eq = _mm_cmpeq_epi32(slots, _mm_set1_epi32(static_cast<int>(x)));
    return x != 0 && _mm_movemask_epi8(eq) != 0;
#else
    bool hit = false;
    for (uint32_t s = 0; s < SYNDROME1_SLOTS; s++)
        hit |= crc[s] == x;
    return x != 0 && hit;
#endif
}

// Two-bit correction of a 14-byte message with syndrome x. Flips the pair
// whose syndrome is x and returns 2 if the result has DF 11, 17, 18 or 19;
// otherwise leaves msg unchanged and returns 0.
int search2(uint8_t *msg, uint32_t x);

// Fill crc_lut.
void generate_crc_lut();
// Fill the short (bits = 56) or long (bits = 112) one-bit table.
void generate_syndrome1_table(int bits);
// Fill the two-bit table (112-bit messages).
void generate_syndrome_2bit();

// Bring the tables up to what fec_bits (0, 1, 2) needs; never rebuilds.
// Not thread-safe: call only from parser creation.
void parity_tables_build(uint32_t fec_bits);
