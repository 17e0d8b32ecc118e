// Candidate syndromes from one table lookup per data byte.
//
// The remainder is linear in the message bits, so the remainder of a
// message is the XOR of the remainders of its data bytes, each taken alone
// at its place: entry [b][v] is the remainder of a message whose data bytes
// are all 0 except byte b, which is v, followed by 10 - b more data bytes.
// A 112-bit message (11 data bytes) uses rows 0 to 10; a 56-bit one (4 data
// bytes) rows 7 to 10. The lookups are independent, unlike the byte chain of
// crc_update, whose steps each wait for the one before.
#pragma once

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern const std::array<std::array<uint32_t, 256>, 11> syndrome_byte_table;

// Same value as compute_syndrome(msg, df >= 16 ? 14 : 7): 112-bit from DF 16,
// else 56-bit.
inline uint32_t candidate_syndrome_bytes(const uint8_t *msg, uint32_t df)
{
    uint32_t c;
    uint32_t parity_at;
    if (df >= 16) {
        c = 0;
        for (uint32_t b = 0; b < 11; b++)
            c ^= syndrome_byte_table[b][msg[b]];
        parity_at = 11;
    } else {
        c = 0;
        for (uint32_t b = 0; b < 4; b++)
            c ^= syndrome_byte_table[7 + b][msg[b]];
        parity_at = 4;
    }
    uint32_t parity = (static_cast<uint32_t>(msg[parity_at]) << 16) |
                      (static_cast<uint32_t>(msg[parity_at + 1]) << 8) | msg[parity_at + 2];
    return c ^ parity;
}

// The same from the message bits as the search holds them (bits 0 to 63 in
// hi, 64 to 111 at the top of lo), without going through memory: the
// 112-bit syndrome, and the 56-bit one of bits 0 to 55.
inline uint32_t syndrome_long_bits(uint64_t hi, uint64_t lo)
{
    const auto &t = syndrome_byte_table;
    uint32_t c = t[0][hi >> 56] ^ t[1][(hi >> 48) & 255] ^ t[2][(hi >> 40) & 255] ^
                 t[3][(hi >> 32) & 255] ^ t[4][(hi >> 24) & 255] ^ t[5][(hi >> 16) & 255] ^
                 t[6][(hi >> 8) & 255] ^ t[7][hi & 255] ^ t[8][lo >> 56] ^
                 t[9][(lo >> 48) & 255] ^ t[10][(lo >> 40) & 255];
    return c ^ static_cast<uint32_t>((lo >> 16) & 0xFFFFFFu);
}

inline uint32_t syndrome_short_bits(uint64_t hi)
{
    const auto &t = syndrome_byte_table;
    uint32_t c = t[7][hi >> 56] ^ t[8][(hi >> 48) & 255] ^ t[9][(hi >> 40) & 255] ^
                 t[10][(hi >> 32) & 255];
    return c ^ static_cast<uint32_t>((hi >> 8) & 0xFFFFFFu);
}

#if defined(__x86_64__)
// The syndrome is the remainder of the whole message divided by the
// generator, so carry-less multiplies find it: bits 0 to 63 folded onto
// the rest with x^80 and x^48 modulo the generator, then a Barrett step
// for the remaining 56 bits. Only for a CPU with PCLMULQDQ.
inline constexpr uint64_t CLMUL_X80 = 0x7EDA22;       // x^80 mod G
inline constexpr uint64_t CLMUL_X48 = 0x2BFD53;       // x^48 mod G
inline constexpr uint64_t CLMUL_MU = 0x180090B3Eull; // x^56 div G
inline constexpr uint64_t CLMUL_G = 0x1FFF409;

[[gnu::target("pclmul")]] inline uint32_t syndrome_reduce56_clmul(__m128i v)
{
    __m128i a = _mm_srli_epi64(v, 24);
    __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(CLMUL_MU));
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(a, mu, 0x00), 32);
    __m128i g = _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(static_cast<long long>(CLMUL_G)), 0x00);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(v, g))) & 0xFFFFFFu;
}

[[gnu::target("pclmul")]] inline uint32_t syndrome_long_clmul(uint64_t hi, uint64_t lo)
{
    // hi's two halves in the two lanes, times x^48 and x^80 modulo G.
    __m128i h = _mm_unpacklo_epi32(_mm_cvtsi64_si128(static_cast<long long>(hi)),
                                   _mm_setzero_si128());
    __m128i k = _mm_set_epi64x(static_cast<long long>(CLMUL_X80), static_cast<long long>(CLMUL_X48));
    __m128i v = _mm_xor_si128(_mm_clmulepi64_si128(h, k, 0x00), _mm_clmulepi64_si128(h, k, 0x11));
    v = _mm_xor_si128(v, _mm_cvtsi64_si128(static_cast<long long>(lo >> 16)));
    return syndrome_reduce56_clmul(v);
}

[[gnu::target("pclmul")]] inline uint32_t syndrome_short_clmul(uint64_t hi)
{
    return syndrome_reduce56_clmul(_mm_cvtsi64_si128(static_cast<long long>(hi >> 8)));
}
#endif
