// The record of recent inserts.
#include "whitelist_recent.h"

#include <cstring>

// Records each insertion in the ring and in all the filters at once, so a filter holds everything
// inserted since it was last cleared.
void whitelist_note_insert(adsb_parser *p, uint32_t address)
{
    p->whitelist_recent[p->whitelist_insertions % WHITELIST_RECENT] = address;
    p->whitelist_insertions++;
    uint32_t h = whitelist_recent_hash(address);
    for (uint32_t f = 0; f < RECENT_FILTERS; f++)
        p->recent_filter[f][h / 64] |= uint64_t{1} << (h % 64);
}

bool whitelist_ring_misses(const adsb_parser *p, uint64_t since, uint32_t address)
{
    // The caller must ensure that at most WHITELIST_RECENT inserts came after since; older entries
    // are overwritten.
    for (uint64_t i = since; i < p->whitelist_insertions; i++)
        if (p->whitelist_recent[i % WHITELIST_RECENT] == address)
            return false;
    return true;
}

void whitelist_recent_start_filter(adsb_parser *p)
{
    // Advancing first makes recent_takes % RECENT_FILTERS name the newest filter.
    p->recent_takes++;
    uint32_t f = static_cast<uint32_t>(p->recent_takes % RECENT_FILTERS);
    memset(p->recent_filter[f], 0, sizeof p->recent_filter[f]);
    p->recent_since[f] = p->whitelist_insertions;
}
