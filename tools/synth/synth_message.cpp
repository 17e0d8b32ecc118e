// Building valid Mode S messages for the synthesiser.
#include "synth.h"

#include <cstring>

namespace {

// Formats whose address is in the clear in bytes 1..3.
bool address_in_clear(uint32_t df)
{
    return df == 11 || df == 17 || df == 18 || df == 19;
}

uint64_t next(uint64_t *s)
{
    // Advances the caller's state on each draw, so the order of calls determines the values.
    uint64_t x = (*s += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

uint32_t synth_parity(const uint8_t *msg, uint32_t len)
{
    uint32_t r = 0;
    // Feeds 32 bits for a 7-byte message and 88 for a 14-byte one, high bit first. len must be at
    // least 3, or the unsigned subtraction wraps.
    for (uint32_t k = 0; k < (len - 3) * 8; k++) {
        uint32_t in = (msg[k >> 3] >> (7 - (k & 7))) & 1u;
        uint32_t top = ((r >> 23) & 1u) ^ in;
        r = (r << 1) & 0xFFFFFFu;
        if (top)
            r ^= 0xFFF409u;
    }
    return r;
}

void synth_set_parity(uint8_t *msg, uint32_t len, uint32_t overlay)
{
    // The parity field itself is not read, so old contents in the last three bytes do no harm.
    uint32_t p = (synth_parity(msg, len) ^ overlay) & 0xFFFFFFu;
    msg[len - 3] = static_cast<uint8_t>(p >> 16);
    msg[len - 2] = static_cast<uint8_t>(p >> 8);
    msg[len - 1] = static_cast<uint8_t>(p);
}

uint32_t synth_df_len(uint32_t df)
{
    return df >= 16 ? 14u : 7u;
}

uint32_t synth_message(uint8_t *msg, uint32_t df, uint32_t ca, uint32_t address,
                       const uint8_t *body, uint32_t ic)
{
    uint32_t len = synth_df_len(df);
    // Clears 14 bytes even for a 7-byte format, so msg always needs that much room, and body must
    // not overlap it.
    memset(msg, 0, 14);
    bool clear = address_in_clear(df);
    if (body)
        memcpy(msg + (clear ? 4 : 1), body, len - (clear ? 7 : 4));
    msg[0] = static_cast<uint8_t>(((df & 31u) << 3) | (ca & 7u));
    uint32_t overlay;
    if (clear) {
        msg[1] = static_cast<uint8_t>(address >> 16);
        msg[2] = static_cast<uint8_t>(address >> 8);
        msg[3] = static_cast<uint8_t>(address);
        overlay = df == 11 ? (ic & 0x7Fu) : 0u;
    } else {
        overlay = address & 0xFFFFFFu;
    }
    // Has to come last, because the parity covers the header, address and body bytes written
    // above.
    synth_set_parity(msg, len, overlay);
    return len;
}

uint32_t synth_random_message(uint8_t *msg, uint32_t df, uint32_t address, uint64_t seed)
{
    // Ten bytes cover the largest copy synth_message makes: 14 - 4 for a long format without a
    // clear address.
    uint8_t body[10];
    uint64_t s = seed;
    for (int i = 0; i < 10; i++)
        body[i] = static_cast<uint8_t>(next(&s) >> 32);
    uint32_t ca = static_cast<uint32_t>(next(&s) >> 61);
    if (df == 17 || df == 18) {
        // Plausible extended squitter: capability 5, type code 9..18 (position).
        ca = 5;
        // Replaces the top five bits with the type code and keeps the low three random.
        body[0] = static_cast<uint8_t>(((9 + next(&s) % 10) << 3) | (body[0] & 7u));
    }
    if (df == 11)
        ca = 5;
    return synth_message(msg, df, ca, address, body, 0);
}
