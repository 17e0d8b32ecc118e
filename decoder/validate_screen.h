// The search's screen of candidates against a whitelist snapshot, inline
// in the search: the shortcuts for the walks that end at their first
// correction, finding nothing, and the rule's whole walk for the others.
#pragma once

#include <cstdint>

#include "adsb_parser.h"
#include "parity.h"
#include "validate.h"
#include "whitelist_snapshot.h"

// Single-error syndromes of the five format bits of a 112-bit message.
inline constexpr uint32_t FORMAT_BIT_SYNDROMES[5] = {0x3935EA, 0x1C9AF5, 0xF1B77E, 0x78DBBF,
                                                     0xC397DB};

// Interrogator codes occupy the low 7 bits of a DF 11 parity field and
// leave a syndrome below this.
inline constexpr uint32_t IC_SYNDROME_LIMIT = 0x50;

// What the screen reads of the parser and of the snapshot, copied once per
// slice into locals: the search's stores into its records could alias
// them, and other threads write next to them.
// turns[df]: the tests screen_unusual makes for format df, which depend on
// the format, the ignored formats and the correction alone.
struct screen_params {
    uint32_t ignore_mask;
    uint32_t fec_bits;
    const uint64_t *bits;
    uint32_t shift;
    uint8_t turns[32];
};

enum : uint8_t {
    TURN_PLAIN = 1,   // address in the clear: 0 or undamaged, or an interrogator code
    TURN_OVERLAY = 2, // the syndrome is the address: 0, or the snapshot's bit set
    TURN_LONG = 4,    // one error the 112-bit table may find
    TURN_FORMAT = 8,  // a damaged format bit
    TURN_WALK = 16,   // the rule's walk, or screen_noise's 56-bit tests
};

inline screen_params screen_params_of(const adsb_parser *p, const whitelist_snapshot *snap)
{
    screen_params sp{p->df_ignore_mask, p->fec_bits, snap->bits, snap->shift, {}};
    for (uint32_t df = 0; df < 32; df++) {
        const uint32_t bit = 1u << df;
        uint32_t t = 0;
        if (!(bit & sp.ignore_mask))
            t |= (bit & DF_PLAIN_PARITY) ? TURN_PLAIN : TURN_OVERLAY;
        if (sp.fec_bits && (bit & DF_CORRECTABLE)) {
            if (df == 11 || sp.fec_bits >= 2)
                t |= TURN_WALK;
            else if (bit & DF17_NEIGHBOURS)
                t |= TURN_FORMAT | (df == 19 ? TURN_LONG : 0);
            else
                t |= TURN_LONG;
        }
        sp.turns[df] = static_cast<uint8_t>(t);
    }
    return sp;
}

// Bits 8 to 31 of a message: the address of the formats that carry it in
// the clear.
inline uint32_t message_aa(const uint8_t *msg)
{
    return (static_cast<uint32_t>(msg[1]) << 16) | (static_cast<uint32_t>(msg[2]) << 8) | msg[3];
}

// Whether the syndrome is that of one damaged format bit (DF 1 as a 112-bit
// message, with long_syndrome).
inline bool format_bit_damaged(uint32_t df, uint32_t s, uint32_t long_syndrome)
{
    const uint32_t l = df == 1 ? long_syndrome : s;
#if defined(__SSE2__)
    // The five in two comparisons: most noise of the formats next to 17
    // asks this.
    const __m128i key = _mm_set1_epi32(static_cast<int>(l));
    const __m128i a = _mm_setr_epi32(0x3935EA, 0x1C9AF5, 0xF1B77E, 0x78DBBF);
    const __m128i b = _mm_set1_epi32(0xC397DB);
    static_assert(FORMAT_BIT_SYNDROMES[0] == 0x3935EA && FORMAT_BIT_SYNDROMES[1] == 0x1C9AF5 &&
                  FORMAT_BIT_SYNDROMES[2] == 0xF1B77E && FORMAT_BIT_SYNDROMES[3] == 0x78DBBF &&
                  FORMAT_BIT_SYNDROMES[4] == 0xC397DB);
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi32(a, key), _mm_cmpeq_epi32(b, key));
    return _mm_movemask_epi8(eq) != 0;
#else
    for (uint32_t f : FORMAT_BIT_SYNDROMES)
        if (l == f)
            return true;
    return false;
#endif
}

// The screen's answer where the rule's walk ends at its first correction,
// finding nothing, for a candidate of format df, bits 8 to 31 aa and
// syndrome s (given in registers, not read from the record): true with
// *result set. False for a walk that goes further (a correction found, or
// the whitelist consulted in full). For DF 1, long_syndrome is the
// syndrome of the candidate as a 112-bit message.
inline bool screen_noise(const screen_params &sp, uint32_t df, uint32_t aa, uint32_t s,
                         uint32_t long_syndrome, uint32_t *missed, screen_result *result)
{
    const uint32_t bit = 1u << df;
    bool absent = false;
    if (!(bit & sp.ignore_mask)) {
        if (bit & DF_PLAIN_PARITY) {
            if (aa == 0 || s == 0) {
                *result = aa == 0 ? SCREEN_REJECT : SCREEN_CHECK;
                return true;
            }
            if (s < IC_SYNDROME_LIMIT && df == 11)
                return false;
        } else if (s != 0) {
            if (whitelist_snapshot_bits_hold(sp.bits, sp.shift, s)) {
                *result = SCREEN_CHECK;
                return true;
            }
            absent = true;
        }
    }
    if (sp.fec_bits && (bit & DF_CORRECTABLE)) {
        if (df == 11) {
            if (syndrome1_found(56, s) || syndrome1_found(56, s & 0xFFFF80u))
                return false;
        } else if (bit & DF17_NEIGHBOURS) {
            if (sp.fec_bits >= 2)
                return false;
            if (format_bit_damaged(df, s, long_syndrome))
                return false;
            if (df == 19 && syndrome1_found(112, s))
                return false;
        } else if (sp.fec_bits >= 2 || syndrome1_found(112, s)) {
            return false;
        }
    }
    if (absent)
        *missed = s;
    *result = absent ? SCREEN_MISS : SCREEN_REJECT;
    return true;
}

// Noise nearly always gets the answer its format alone gives: SCREEN_MISS
// with the address s where turns[df] has TURN_OVERLAY, else SCREEN_REJECT.
// True where it may not, and screen_noise must answer: an address of 0,
// an undamaged reply, an interrogator code, a snapshot hit, a correction
// that may be found. t is turns[df], the rest as for screen_noise; the
// caller branches on TURN_OVERLAY and TURN_WALK first, which the format
// alone decides.
inline bool screen_unusual_overlay(const screen_params &sp, uint32_t t, uint32_t df, uint32_t s,
                                   uint32_t long_syndrome)
{
    if (s == 0 || whitelist_snapshot_bits_hold(sp.bits, sp.shift, s))
        return true;
    return (t & TURN_FORMAT) && format_bit_damaged(df, s, long_syndrome);
}

inline bool screen_unusual_other(uint32_t t, uint32_t df, uint32_t aa, uint32_t s,
                                 uint32_t long_syndrome)
{
    if ((t & TURN_PLAIN) && (aa == 0 || s < IC_SYNDROME_LIMIT))
        return true;
    if ((t & TURN_FORMAT) && format_bit_damaged(df, s, long_syndrome))
        return true;
    return (t & TURN_LONG) && syndrome1_found(112, s);
}

// validate_screen_rule's answer (see validate.h), for the most part
// without its walk.
inline screen_result validate_screen(const adsb_parser *p, const candidate *c,
                                     const whitelist_snapshot *snap, uint32_t *missed)
{
    const uint8_t *msg = c->msg;
    const uint32_t df = msg[0] >> 3;
    const uint32_t l = df == 1 ? compute_syndrome(msg, 14) : 0;
    screen_result r;
    if (screen_noise(screen_params_of(p, snap), df, message_aa(msg), c->syndrome, l, missed, &r))
        return r;
    return validate_screen_rule(p, c, snap, missed);
}
