// Validation and error correction of candidate messages by downlink format.
#pragma once

#include <cstdint>

struct adsb_parser;
struct candidate;

// Downlink-format sets, bit d for DF d (DF = msg[0] >> 3).
// Address in the clear; parity plain, or for DF 11 overlaid with an
// interrogator code.
inline constexpr uint32_t DF_PLAIN_PARITY = 0x000E0800u;
// Parity field overlaid with the address: an undamaged syndrome is the address.
inline constexpr uint32_t DF_OVERLAY = 0xFF310031u;
// Correction is tried: 11, 17, 18, 19 and the values one bit away from 17.
inline constexpr uint32_t DF_CORRECTABLE = 0x022F0802u;

// Validates one candidate, repairing up to fec_bits errors, and queues it
// for delivery when its aircraft's whitelist confidence allows. Rejections
// leave no trace.
void validate_candidate(adsb_parser *p, const candidate *c);
