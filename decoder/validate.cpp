// Validation and error correction of candidate messages.
#include "validate.h"
#include "validate_screen.h"

#include <cstring>

#include "adsb_parser.h"
#include "delivery.h"
#include "parity.h"
#include "whitelist.h"
#include "whitelist_snapshot.h"

static_assert((DF_PLAIN_PARITY | DF_OVERLAY | DF_INVALID) == 0xFFFFFFFFu &&
                  (DF_PLAIN_PARITY & DF_OVERLAY) == 0 && (DF_PLAIN_PARITY & DF_INVALID) == 0 &&
                  (DF_OVERLAY & DF_INVALID) == 0,
              "every format belongs to exactly one set");

namespace {

inline uint32_t df_of(const uint8_t *msg)
{
    return msg[0] >> 3;
}

inline uint32_t df_bit(const uint8_t *msg)
{
    return 1u << df_of(msg);
}

inline uint32_t length_of(const uint8_t *msg)
{
    return df_of(msg) < 16 ? 7 : 14;
}

inline void flip(uint8_t *msg, int32_t bit)
{
    msg[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// Flips bit k and keeps it if the format now carries its address in the clear.
bool flip_if_plain(uint8_t *msg, int32_t k)
{
    flip(msg, k);
    if (df_bit(msg) & DF_PLAIN_PARITY)
        return true;
    flip(msg, k);
    return false;
}

// DF 11: one error, with or without an interrogator code in the parity.
bool correct_df11(uint8_t *msg, uint32_t s, uint32_t *c)
{
    int32_t k = search1(56, s);
    if (k != SYNDROME_NONE && flip_if_plain(msg, k)) {
        *c = 1;
        return true;
    }
    k = search1(56, s & 0xFFFF80u);
    if (k == SYNDROME_NONE || !flip_if_plain(msg, k))
        return false;
    if (compute_syndrome(msg, 7) >= IC_SYNDROME_LIMIT)
        return false;
    *c = 1;
    return true;
}

// DF 17, 18, 19 as 112-bit messages.
bool correct_long(const adsb_parser *p, uint8_t *msg, uint32_t s, uint32_t *c)
{
    int32_t k = search1(112, s);
    if (k != SYNDROME_NONE && flip_if_plain(msg, k)) {
        *c = 1;
        return true;
    }
    if (p->fec_bits >= 2 && search2(msg, s) == 2) {
        *c = 2;
        return true;
    }
    return false;
}

// A format one bit away from 17: a damaged format field, or for DF 19 a
// damaged reply of its own.
bool correct_neighbour(const adsb_parser *p, uint8_t *msg, uint32_t s, uint32_t *c)
{
    uint32_t df = df_of(msg);
    uint32_t l = df == 1 ? compute_syndrome(msg, 14) : s;
    for (uint32_t f : FORMAT_BIT_SYNDROMES) {
        if (l != f)
            continue;
        int32_t k = search1(112, l);
        if (k != SYNDROME_NONE && flip_if_plain(msg, k)) {
            *c = 1;
            return true;
        }
        break;
    }
    if (p->fec_bits >= 2 && search2(msg, l) == 2) {
        *c = 2;
        return true;
    }
    if (df == 19)
        return correct_long(p, msg, s, c);
    return false;
}

// Non-CRC preamble check of an overlay format: quiet sum below npf times
// the weakest pulse.
bool preamble_quiet(const adsb_parser *p, const uint32_t *e)
{
    uint32_t r = p->samples_per_chip;
    uint32_t m = e[0];
    m = e[2 * r] < m ? e[2 * r] : m;
    m = e[7 * r] < m ? e[7 * r] : m;
    m = e[9 * r] < m ? e[9 * r] : m;
    uint32_t q = e[5 * r] + e[6 * r] + e[12 * r] + e[13 * r] + e[14 * r] + e[15 * r];
    return q < p->non_crc_preamble_filter * m;
}

} // namespace

namespace {

enum class mode {
    run,    // validates and delivers
    dry,    // stops where the whitelist would first be consulted
    screen, // goes on as if the addresses were absent from a snapshot
};

// The rule. A dry run touches nothing and returns SCREEN_CHECK where the
// whitelist would first be consulted. A screen run touches nothing either;
// it takes each address absent from snap as absent from the whitelist and
// returns SCREEN_MISS, with that address in *missed, when the rejection
// rests on one such address, SCREEN_CHECK when it rests on more or on the
// whitelist's contents. SCREEN_REJECT: rejected whatever the whitelist
// holds. The return value of the real run means nothing.
template <mode M>
screen_result validate(adsb_parser *p, const candidate *cand, const whitelist_snapshot *snap,
                       uint32_t *missed)
{
    uint8_t msg[14];
    memcpy(msg, cand->msg, sizeof msg);
    // In verbatim mode the received bytes are handed on, the candidate's own.
    const uint8_t *handed = p->verbatim ? cand->msg : msg;
    uint32_t s = cand->syndrome;
    uint32_t c = 0;
    bool corrected = false;
    bool absent = false; // screen: one address taken as absent so far
    const uint32_t threshold = p->whitelist_threshold;
    // Where the rule rejects: a screen run that took an address as absent
    // owes the rejection to it.
    auto reject = [&]() { return M == mode::screen && absent ? SCREEN_MISS : SCREEN_REJECT; };
    // A screen run meeting an address: true when it may stop here (the
    // decoder must look), else the address is taken as absent.
    auto must_check = [&](uint32_t address) {
        if (absent || whitelist_snapshot_may_hold(snap, address))
            return true;
        absent = true;
        *missed = address;
        return false;
    };

    for (;;) {
        uint32_t bit = df_bit(msg);
        uint32_t len = length_of(msg);
        if (!(p->df_ignore_mask & bit)) {
            if (bit & DF_PLAIN_PARITY) {
                uint32_t aa = message_aa(msg);
                if (aa == 0)
                    return reject();
                if (s == 0) {
                    if (M != mode::run)
                        return SCREEN_CHECK;
                    uint32_t w = (len * 8) >> c;
                    int32_t slot = whitelist_find(p, aa);
                    if (slot == WHITELIST_NONE)
                        slot = whitelist_insert(p, aa);
                    if (whitelist_confirm(p, slot, w))
                        emit_message(p, cand, handed, len, aa, w);
                    return SCREEN_CHECK;
                }
                if (s < IC_SYNDROME_LIMIT && df_of(msg) == 11) {
                    if (M == mode::dry || (M == mode::screen && (p->dx_mode || must_check(aa))))
                        return SCREEN_CHECK;
                    if (M == mode::run) {
                        int32_t slot = whitelist_find(p, aa);
                        if (!p->dx_mode && slot != WHITELIST_NONE) {
                            if (p->whitelist_confidence[slot] >= threshold)
                                emit_message(p, cand, handed, len, aa, 0);
                            return SCREEN_CHECK;
                        }
                        if (p->dx_mode) {
                            if (slot == WHITELIST_NONE)
                                slot = whitelist_insert(p, aa);
                            uint32_t w = (56u >> c) / 2;
                            if (whitelist_confirm(p, slot, w))
                                emit_message(p, cand, handed, len, aa, w);
                            return SCREEN_CHECK;
                        }
                    }
                }
            } else if (s != 0) { // overlay: the syndrome is the address
                if (M == mode::dry || (M == mode::screen && must_check(s)))
                    return SCREEN_CHECK;
                if (M == mode::run) {
                    int32_t slot = whitelist_find(p, s);
                    uint32_t needed = p->dx_mode ? 1 : threshold;
                    if (slot != WHITELIST_NONE && p->whitelist_confidence[slot] >= needed) {
                        if (p->non_crc_preamble_filter && !preamble_quiet(p, cand->envelope))
                            return SCREEN_CHECK;
                        if (!p->dx_mode)
                            emit_message(p, cand, handed, len, s, 0);
                        else if (whitelist_confirm(p, slot, 7))
                            emit_message(p, cand, handed, len, s, 7);
                        return SCREEN_CHECK;
                    }
                }
            }
        }

        // Correction, at most once per candidate.
        if (!(bit & DF_CORRECTABLE) || corrected || p->fec_bits == 0)
            return reject();
        bool ok;
        if (bit & (1u << 11))
            ok = correct_df11(msg, s, &c);
        else if (bit & DF17_NEIGHBOURS)
            ok = correct_neighbour(p, msg, s, &c);
        else
            ok = correct_long(p, msg, s, &c);
        if (!ok)
            return reject();
        s = compute_syndrome(msg, static_cast<int>(length_of(msg)));
        corrected = true;
    }
}

} // namespace

void candidate_build(candidate *c, const uint32_t *envelope, uint32_t r)
{
    const uint32_t *e = envelope + c->position;
    for (uint32_t b = 0; b < 14; b++) {
        uint32_t v = 0;
        for (uint32_t k = 8 * b; k < 8 * b + 8; k++)
            v = (v << 1) | (e[16 * r + 2 * r * k + r] < e[16 * r + 2 * r * k]);
        c->msg[b] = static_cast<uint8_t>(v);
    }
    c->envelope = e;
    c->syndrome = compute_syndrome(c->msg, (c->msg[0] >> 3) >= 16 ? 14 : 7);
    c->measured_len = 0;
}

void validate_candidate(adsb_parser *p, const candidate *cand)
{
    validate<mode::run>(p, cand, nullptr, nullptr);
}

bool validate_may_deliver(const adsb_parser *p, const candidate *cand)
{
    // The dry run reads the parser and writes nothing.
    return validate<mode::dry>(const_cast<adsb_parser *>(p), cand, nullptr, nullptr) !=
           SCREEN_REJECT;
}

screen_result validate_screen_rule(const adsb_parser *p, const candidate *cand,
                                   const whitelist_snapshot *snap, uint32_t *missed)
{
    return validate<mode::screen>(const_cast<adsb_parser *>(p), cand, snap, missed);
}
