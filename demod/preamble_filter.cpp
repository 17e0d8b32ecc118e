// Preamble filter and the rectifier's fixed-point shifts.
#include "adsb_parser.h"

namespace {

uint32_t bitlen(uint32_t x)
{
    // __builtin_clz is undefined for 0, so 0 is handled apart; bitlen(5) is 3.
    return x ? 32u - static_cast<uint32_t>(__builtin_clz(x)) : 0u;
}

} // namespace

// Derives the shifts in sequence, each from the peak the previous one leaves, so bpf[4] and lpf[4]
// must be set before the call.
void adsb_parser_set_preamble_filter(adsb_parser *p, uint8_t preamble_filter,
                                     uint8_t non_crc_preamble_filter)
{
    uint32_t pf = preamble_filter > 63 ? 63u : preamble_filter;
    // Kept only when strictly below the clamped pf: 70 and 65 give 63 and 0.
    uint32_t npf = non_crc_preamble_filter < pf ? non_crc_preamble_filter : 0u;
    p->preamble_filter = pf;
    p->non_crc_preamble_filter = npf;

    // Largest band-pass magnitude from offset-free samples -2048..2047.
    int32_t v = -p->bpf[4] * 2048;
    if (v == 0) {
        p->bpf_shift = 0;
        p->power_shift = 0;
        p->envelope_shift = 3;
        return;
    }
    uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    // A negative peak needs a sign bit too. With bpf[4] = 100, v is -204800, w is 19, the shift 2,
    // and P = 51200 squared = 2621440000.
    uint32_t w = bitlen(mag) + (v < 0 ? 1u : 0u);
    p->bpf_shift = w > 17 ? w - 17 : 0;
    v >>= p->bpf_shift;
    uint32_t P = static_cast<uint32_t>(v) * static_cast<uint32_t>(v);
    uint32_t L = static_cast<uint32_t>(p->lpf[4]);
    if (L == 0 || P == 0) {
        p->power_shift = 0;
        p->envelope_shift = 3;
        return;
    }
    // A product has at most the sum of its factors' bit lengths: L = 100 (7 bits) with that P (32
    // bits) gives shift 7.
    int32_t ps = static_cast<int32_t>(bitlen(L) + bitlen(P)) - 32;
    p->power_shift = ps > 0 ? static_cast<uint32_t>(ps) : 0u;
    P >>= p->power_shift;
    if (pf == 0) {
        p->envelope_shift = 3;
        return;
    }
    uint32_t E = L * P;
    if (E == 0) {
        p->envelope_shift = 3;
        return;
    }
    // Floor of 3: room for the sum of six quiet values in the search.
    int32_t es = static_cast<int32_t>(bitlen(pf) + bitlen(E)) - 32;
    p->envelope_shift = es > 3 ? static_cast<uint32_t>(es) : 3u;
}
