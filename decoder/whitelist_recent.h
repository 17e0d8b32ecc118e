// The decoder's record of the addresses it inserted into the whitelist:
// the ring of the last WHITELIST_RECENT, and the filters of those since
// each of the last RECENT_FILTERS snapshots (whitelist_snapshot.h).
#pragma once

#include <cstdint>

#include "adsb_parser.h"
#include "whitelist_snapshot.h"

// Records an insertion of address (whitelist_insert calls it).
void whitelist_note_insert(adsb_parser *p, uint32_t address);

// Starts a filter of the inserts from now on in place of the oldest
// (whitelist_snapshot_take calls it).
void whitelist_recent_start_filter(adsb_parser *p);

// None of the inserts from count since on in the ring was address.
bool whitelist_ring_misses(const adsb_parser *p, uint64_t since, uint32_t address);

inline uint32_t whitelist_recent_hash(uint32_t address)
{
    return (address * 0x9E3779B1u) >> (32 - 10);
}

// The filter holding every insert from count since on (the newest that
// does), or null when none does or more inserts came than the ring
// remembers. A caller asking of many addresses for one count looks it up
// once.
inline const uint64_t *whitelist_recent_filter(const adsb_parser *p, uint64_t since)
{
    if (p->whitelist_insertions - since > WHITELIST_RECENT)
        return nullptr;
    const uint64_t takes = p->recent_takes;
    for (uint64_t back = 0; back < RECENT_FILTERS && back <= takes; back++) {
        uint32_t f = static_cast<uint32_t>((takes - back) % RECENT_FILTERS);
        if (p->recent_since[f] <= since)
            return p->recent_filter[f];
    }
    return nullptr;
}

// True when no insert that filter holds was address.
inline bool whitelist_recent_filter_clear(const uint64_t *filter, uint32_t address)
{
    uint32_t h = whitelist_recent_hash(address);
    return !((filter[h / 64] >> (h % 64)) & 1u);
}

// whitelist_missed_since with its filter, whitelist_recent_filter(p, since),
// looked up by the caller: once for the many addresses of one count.
inline bool whitelist_missed_with(const adsb_parser *p, const uint64_t *filter, uint64_t since,
                                  uint32_t address)
{
    if (filter)
        return whitelist_recent_filter_clear(filter, address) ||
               whitelist_ring_misses(p, since, address);
    return p->whitelist_insertions - since <= WHITELIST_RECENT &&
           whitelist_ring_misses(p, since, address);
}

// True when address, absent at insertion count since, is surely still
// absent: none of the inserts after it was this address. False also when
// more inserts came than the ring remembers. Inline: the decoder asks it of
// most candidates it rejects, and the filters mostly answer.
inline bool whitelist_missed_since(const adsb_parser *p, uint64_t since, uint32_t address)
{
    return whitelist_missed_with(p, whitelist_recent_filter(p, since), since, address);
}
