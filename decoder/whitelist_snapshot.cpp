// Whitelist snapshots for the search, and the record of recent inserts.
#include "whitelist_snapshot.h"

#include <cstdlib>
#include <cstring>

#include "adsb_parser.h"
#include "whitelist.h"
#include "whitelist_recent.h"

// Builds one-hash bit filters of the addresses held, sized to their number within buffers
// allocated once at full size. Taking a snapshot also starts a filter of later inserts from the
// same insertion count, so the two together cover the whitelist without a gap.
whitelist_snapshot *whitelist_snapshot_create()
{
    whitelist_snapshot *s = static_cast<whitelist_snapshot *>(calloc(1, sizeof *s));
    if (!s)
        return nullptr;
    s->bits = static_cast<uint64_t *>(calloc(size_t{1} << (SNAPSHOT_MAX_ORDER - 6), 8));
    if (!s->bits) {
        free(s);
        return nullptr;
    }
    // Order 6 keeps hashes inside the first, zeroed word, so a snapshot not yet taken holds
    // nothing.
    s->shift = 32 - 6;
    return s;
}

void whitelist_snapshot_delete(whitelist_snapshot *s)
{
    if (!s)
        return;
    free(s->bits);
    free(s);
}

void whitelist_snapshot_take(adsb_parser *p, whitelist_snapshot *s)
{
    uint32_t held[WHITELIST_SLOTS];
    uint32_t count = 0;
    const uint32_t *address = p->whitelist_address;
    for (uint32_t b = 0; b < WHITELIST_SLOTS; b += WHITELIST_BUCKET_SLOTS) {
        if (!whitelist_bucket_used(address, b))
            continue; // most buckets are empty
        for (uint32_t i = b; i < b + WHITELIST_BUCKET_SLOTS; i++) {
            held[count] = address[i];
            // A free slot's 0 is overwritten by the next address, as count does not advance.
            count += address[i] != 0;
        }
    }
    // About 256 bits per address: one noise address in 256 passes.
    uint32_t order = 12;
    // 100 addresses ask for 25600 bits and get order 15; beyond 1024 addresses the order stays at
    // 18.
    while (order < SNAPSHOT_MAX_ORDER && (uint32_t{1} << order) < 256 * count)
        order++;
    memset(s->bits, 0, (size_t{1} << order) / 8);
    s->shift = 32 - order;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t h = (held[i] * 0x9E3779B1u) >> s->shift;
        s->bits[h / 64] |= uint64_t{1} << (h % 64);
    }
    s->insertions = p->whitelist_insertions;
    whitelist_recent_start_filter(p);
}
