// Aircraft address whitelist: the decoder's memory of addresses and of the
// evidence seen for each, on the parser's three parallel tables.
//
//   slot i:  whitelist_address[i]     24-bit address, 0 = free
//            whitelist_age[i]         10 us units since last confirmed
//            whitelist_confidence[i]  sum of weights until the threshold
//
//   bucket b = address % 384 owns slots 16b .. 16b+15, and only those.
#pragma once

#include <cstdint>

struct adsb_parser;

inline constexpr uint32_t WHITELIST_SLOTS = 6144;
inline constexpr uint32_t WHITELIST_BUCKETS = 384;
inline constexpr uint32_t WHITELIST_BUCKET_SLOTS = 16;
inline constexpr int32_t WHITELIST_NONE = -1;

// Whether a slot of the bucket that starts at slot first is in use.
inline bool whitelist_bucket_used(const uint32_t *address, uint32_t first)
{
    uint32_t any = 0;
    for (uint32_t j = 0; j < WHITELIST_BUCKET_SLOTS; j++)
        any |= address[first + j];
    return any != 0;
}

// Slot holding address (never 0), or WHITELIST_NONE.
int32_t whitelist_find(const adsb_parser *p, uint32_t address);

// Slot now holding address with confidence 0 and age 0: the first free slot
// of the bucket, else the oldest (lowest among equals), evicting it.
int32_t whitelist_insert(adsb_parser *p, uint32_t address);

// Resets the slot's age and adds weight while below the threshold. Returns
// true when the confidence is at or above the threshold afterwards.
bool whitelist_confirm(adsb_parser *p, int32_t slot, uint32_t weight);

// Ages every slot in use by one block; frees the slots older than timeout.
void whitelist_aging(adsb_parser *p);
