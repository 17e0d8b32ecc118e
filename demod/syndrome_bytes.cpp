// Per-byte remainder table of the candidate syndromes, built at compile time
// from the generator polynomial with the same steps as crc_lut and
// crc_update.
#include "syndrome_bytes.h"

#include "parity.h"

#include <array>

namespace {

constexpr uint32_t lut_entry(uint32_t i)
{
    uint32_t r = i << 16;
    for (int k = 0; k < 8; k++)
        r = ((r & 0x800000u) ? (r << 1) ^ PARITY_POLY : r << 1) & 0xFFFFFFu;
    return r;
}

static_assert(lut_entry(1) == 0xFFF409u && lut_entry(0x80) == 0x0706C0u &&
              lut_entry(0xFF) == 0xFA0480u);

constexpr uint32_t step(uint32_t c, uint32_t v)
{
    return ((c << 8) ^ lut_entry(((c >> 16) ^ v) & 0xFFu)) & 0xFFFFFFu;
}

using table = std::array<std::array<uint32_t, 256>, 11>;

constexpr table build()
{
    table t{};
    for (uint32_t b = 0; b < 11; b++) {
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t c = step(0, v);
            for (uint32_t rest = b + 1; rest < 11; rest++)
                c = step(c, 0);
            t[b][v] = c;
        }
    }
    return t;
}

} // namespace

constinit const table syndrome_byte_table = build();
