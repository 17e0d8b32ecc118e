// The decoder's record of the addresses it inserted into the whitelist:
// the ring of the last WHITELIST_RECENT, and the filters of those since
// each of the last two snapshots (whitelist_snapshot.h).
#pragma once

#include <cstdint>

#include "adsb_parser.h"
#include "whitelist_snapshot.h"

// Records an insertion of address (whitelist_insert calls it).
void whitelist_note_insert(adsb_parser *p, uint32_t address);

// Starts a filter of the inserts from now on; the one before stays, the
// older goes (whitelist_snapshot_take calls it).
void whitelist_recent_start_filter(adsb_parser *p);

// None of the inserts from count since on in the ring was address.
bool whitelist_ring_misses(const adsb_parser *p, uint64_t since, uint32_t address);

inline uint32_t whitelist_recent_hash(uint32_t address)
{
    return (address * 0x9E3779B1u) >> (32 - 10);
}

// True when address, absent at insertion count since, is surely still
// absent: none of the inserts after it was this address. False also when
// more inserts came than the ring remembers. Inline: the decoder asks it of
// most candidates it rejects, and the filters mostly answer.
inline bool whitelist_missed_since(const adsb_parser *p, uint64_t since, uint32_t address)
{
    if (p->whitelist_insertions - since > WHITELIST_RECENT)
        return false;
    // Each filter holds every insert from its count on.
    uint32_t h = whitelist_recent_hash(address);
    for (uint32_t f = 2; f-- > 0;)
        if (p->recent_since[f] <= since)
            return !((p->recent_filter[f][h / 64] >> (h % 64)) & 1u) ||
                   whitelist_ring_misses(p, since, address);
    return whitelist_ring_misses(p, since, address);
}
