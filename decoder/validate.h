// Validation and error correction of candidate messages by downlink format.
#pragma once

#include <cstdint>

struct adsb_parser;
struct candidate;

// Validates one candidate, repairing up to fec_bits errors, and queues it
// for delivery when its aircraft's whitelist confidence allows. Rejections
// leave no trace.
void validate_candidate(adsb_parser *p, const candidate *c);

// False when validate_candidate would reject the candidate whatever the
// whitelist holds (its rejections before the whitelist, correction
// included, depend on the candidate alone); then dropping it changes
// nothing. Writes nothing, so the search may call it on its own thread.
bool validate_may_deliver(const adsb_parser *p, const candidate *c);
