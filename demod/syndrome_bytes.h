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

extern const std::array<std::array<uint32_t, 256>, 11> syndrome_byte_table;

// Same value as candidate_syndrome(msg, df): 112-bit from DF 16, else 56-bit.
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
