// The record of recent inserts.
#include "whitelist_recent.h"

#include <cstring>

void whitelist_note_insert(adsb_parser *p, uint32_t address)
{
    p->whitelist_recent[p->whitelist_insertions % WHITELIST_RECENT] = address;
    p->whitelist_insertions++;
    uint32_t h = whitelist_recent_hash(address);
    p->recent_filter[0][h / 64] |= uint64_t{1} << (h % 64);
    p->recent_filter[1][h / 64] |= uint64_t{1} << (h % 64);
}

bool whitelist_ring_misses(const adsb_parser *p, uint64_t since, uint32_t address)
{
    for (uint64_t i = since; i < p->whitelist_insertions; i++)
        if (p->whitelist_recent[i % WHITELIST_RECENT] == address)
            return false;
    return true;
}

void whitelist_recent_start_filter(adsb_parser *p)
{
    memcpy(p->recent_filter[0], p->recent_filter[1], sizeof p->recent_filter[0]);
    memset(p->recent_filter[1], 0, sizeof p->recent_filter[1]);
    p->recent_since[0] = p->recent_since[1];
    p->recent_since[1] = p->whitelist_insertions;
}
