// What the search may know of the whitelist while the decoder changes it:
// a read-only filter of the addresses held when it was taken, and the
// decoder's record of the addresses inserted since.
//
//   snapshot bits:  bit hash(a) set for every address a held; a clear bit
//                   means a was absent when the snapshot was taken
//   recent ring:    whitelist_recent[i % WHITELIST_RECENT], i counting
//                   whitelist_insertions, the last WHITELIST_RECENT inserts
//   recent filters: a bit per hash of the inserts since each of the last
//                   RECENT_FILTERS snapshots taken, which spare most lookups
//                   a walk of the ring
//
// An address absent from a snapshot taken at insertion count g and not among
// the inserts since g is absent now: whitelist_missed_since
// (whitelist_recent.h) answers that.
#pragma once

#include <cstdint>

struct adsb_parser;

inline constexpr uint32_t WHITELIST_RECENT = 64;
inline constexpr uint32_t RECENT_FILTER_WORDS = 16; // 1024 bits
// Snapshots back that the filters reach: the pipeline's searches rest on the
// one before last, a file's whole blocks on one up to a dozen blocks back.
inline constexpr uint32_t RECENT_FILTERS = 16;
inline constexpr uint32_t SNAPSHOT_MAX_ORDER = 18; // 32 KiB of bits

struct whitelist_snapshot {
    uint64_t *bits;       // 1 << SNAPSHOT_MAX_ORDER bits of room
    uint32_t shift;       // 32 - order of the bits in use
    uint64_t insertions;  // the parser's whitelist_insertions when taken
};

// Room for one snapshot; null when memory is exhausted.
whitelist_snapshot *whitelist_snapshot_create();
void whitelist_snapshot_delete(whitelist_snapshot *s);

// Fills s from the whitelist, with about 256 bits per address held, and
// starts the parser's filter of the inserts since.
void whitelist_snapshot_take(adsb_parser *p, whitelist_snapshot *s);

// False when address was not in the whitelist when s was taken.
inline bool whitelist_snapshot_bits_hold(const uint64_t *bits, uint32_t shift, uint32_t address)
{
    uint32_t h = (address * 0x9E3779B1u) >> shift;
    return (bits[h / 64] >> (h % 64)) & 1u;
}

inline bool whitelist_snapshot_may_hold(const whitelist_snapshot *s, uint32_t address)
{
    return whitelist_snapshot_bits_hold(s->bits, s->shift, address);
}
