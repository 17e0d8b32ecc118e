// Validation and error correction of candidate messages by downlink format.
#pragma once

#include <cstdint>

struct adsb_parser;
struct candidate;

// Validates one candidate, repairing up to fec_bits errors, and queues it
// for delivery when its aircraft's whitelist confidence allows. Rejections
// leave no trace.
void validate_candidate(adsb_parser *p, const candidate *c);
