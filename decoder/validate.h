// Validation and error correction of candidate messages by downlink format.
#pragma once

#include <cstdint>

struct adsb_parser;
struct candidate;
struct whitelist_snapshot;

// Validates one candidate, repairing up to fec_bits errors, and queues it
// for delivery when its aircraft's whitelist confidence allows. Rejections
// leave no trace.
void validate_candidate(adsb_parser *p, const candidate *c);

// False when validate_candidate would reject the candidate whatever the
// whitelist holds (its rejections before the whitelist, correction
// included, depend on the candidate alone); then dropping it changes
// nothing. Writes nothing, so the search may call it on its own thread.
bool validate_may_deliver(const adsb_parser *p, const candidate *c);

// Fills an unbuilt record (measured_len CANDIDATE_UNBUILT: only position is
// written) from the envelope buffer the search read, at r samples per chip,
// by the rule the search's bit decisions follow: the 14 message bytes, the
// envelope pointer and the syndrome; not measured.
void candidate_build(candidate *c, const uint32_t *envelope, uint32_t r);

enum screen_result {
    SCREEN_REJECT, // rejected whatever the whitelist holds
    SCREEN_CHECK,  // the decoder must validate it
    SCREEN_MISS,   // rejected unless *missed is in the whitelist
};

// validate_may_deliver, and further: the whitelist taken to hold no address
// that snap lacks. SCREEN_MISS when the rejection then rests on exactly one
// address, written to *missed; the decoder need only validate the candidate
// if that address was inserted since the snapshot. Writes nothing else, so
// the search may call it on its own thread while the decoder runs. The
// rule's whole walk; validate_screen (validate_screen.h) gives the same
// answer with shortcuts.
screen_result validate_screen_rule(const adsb_parser *p, const candidate *c,
                                   const whitelist_snapshot *snap, uint32_t *missed);
