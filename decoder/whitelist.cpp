// Aircraft address whitelist.
#include "whitelist.h"

#include "adsb_parser.h"
#include "whitelist_recent.h"
#include "whitelist_snapshot.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Splits the address table into 384 independent buckets, so finding, inserting or evicting an
// address touches 16 neighbouring slots and no others. whitelist_insert does not look for the
// address itself, so it must follow a miss from whitelist_find, or one address could hold two
// slots. Aging frees a slot by zeroing its address alone; its age and confidence stay stale until
// the next insertion resets them.
inline uint32_t bucket_base(uint32_t address)
{
    return (address % WHITELIST_BUCKETS) * WHITELIST_BUCKET_SLOTS;
}

// Bit i set when slot i of the bucket holds value.
#if defined(__SSE2__)
inline uint32_t bucket_match(const uint32_t *slots, uint32_t value)
{
    __m128i key = _mm_set1_epi32(static_cast<int>(value));
    uint32_t mask = 0;
    for (uint32_t j = 0; j < WHITELIST_BUCKET_SLOTS / 4; j++) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + 4 * j));
        __m128 eq = _mm_castsi128_ps(_mm_cmpeq_epi32(v, key));
        // A hit in lane 1 of group j = 2 sets bit 9, which is the slot's index within the bucket.
        mask |= static_cast<uint32_t>(_mm_movemask_ps(eq)) << (4 * j);
    }
    return mask;
}
#else
inline uint32_t bucket_match(const uint32_t *slots, uint32_t value)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < WHITELIST_BUCKET_SLOTS; i++)
        mask |= static_cast<uint32_t>(slots[i] == value) << i;
    return mask;
}
#endif

} // namespace

int32_t whitelist_find(const adsb_parser *p, uint32_t address)
{
    uint32_t base = bucket_base(address);
    // Address 0 would match a free slot here, so it must not be asked for.
    uint32_t mask = bucket_match(p->whitelist_address + base, address);
    if (!mask)
        return WHITELIST_NONE;
    return static_cast<int32_t>(base + __builtin_ctz(mask));
}

int32_t whitelist_insert(adsb_parser *p, uint32_t address)
{
    uint32_t base = bucket_base(address);
    uint32_t slot;
    uint32_t free_mask = bucket_match(p->whitelist_address + base, 0);
    if (free_mask) {
        slot = base + __builtin_ctz(free_mask);
    } else {
        const uint32_t *age = p->whitelist_age + base;
        uint32_t oldest = 0;
        for (uint32_t i = 1; i < WHITELIST_BUCKET_SLOTS; i++)
            if (age[i] > age[oldest])
                oldest = i;
        slot = base + oldest;
        // An evicted slot leaves the count only if it had reached the threshold, which must be
        // read before the reset below.
        if (p->whitelist_confidence[slot] >= p->whitelist_threshold)
            p->aircraft_count--;
    }
    p->whitelist_address[slot] = address;
    // Removals need no such record: an address absent from a snapshot can only become present
    // through an insertion.
    whitelist_note_insert(p, address);
    p->whitelist_confidence[slot] = 0;
    p->whitelist_age[slot] = 0;
    return static_cast<int32_t>(slot);
}

bool whitelist_confirm(adsb_parser *p, int32_t slot, uint32_t weight)
{
    uint32_t threshold = p->whitelist_threshold;
    p->whitelist_age[slot] = 0;
    // Weight stops adding up at the threshold, so the crossing below counts an aircraft once. With
    // threshold 56 and weight 28, the first call returns false, the second counts it and later
    // ones return here.
    if (p->whitelist_confidence[slot] >= threshold)
        return true;
    p->whitelist_confidence[slot] += weight;
    if (p->whitelist_confidence[slot] >= threshold) {
        p->aircraft_count++;
        return true;
    }
    return false;
}

void whitelist_aging(adsb_parser *p)
{
    // Twenty chips make one 10 us age unit: 12000 samples at 6 per chip add 100.
    uint32_t inc = p->block_samples / (20 * p->samples_per_chip);
    // The timeout is the user's unsigned value; in 64 bits any of them has a
    // limit. Ages are 32-bit and saturate, so a limit beyond their range
    // (timeouts above about 42949 s) never expires a slot.
    uint64_t limit64 = static_cast<uint64_t>(static_cast<uint32_t>(p->timeout)) * 100000u;
    uint32_t limit = limit64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit64);
    uint32_t threshold = p->whitelist_threshold;
    uint32_t *__restrict address = p->whitelist_address;
    uint32_t *__restrict age = p->whitelist_age;
    const uint32_t *__restrict confidence = p->whitelist_confidence;
    uint32_t dropped = 0;
    // Most buckets are empty, and aging leaves a free slot as it is.
    for (uint32_t b = 0; b < WHITELIST_SLOTS; b += WHITELIST_BUCKET_SLOTS) {
        if (!whitelist_bucket_used(address, b))
            continue;
        // Branch-free lane masks so the bucket runs on vectors.
        for (uint32_t i = b; i < b + WHITELIST_BUCKET_SLOTS; i++) {
            uint32_t a = address[i], old_age = age[i];
            uint32_t used = 0u - static_cast<uint32_t>(a != 0);
            uint32_t sum = old_age + inc;
            sum |= 0u - static_cast<uint32_t>(sum < old_age); // saturate
            uint32_t aged = (sum & used) | (old_age & ~used);
            uint32_t expired = used & (0u - static_cast<uint32_t>(aged > limit));
            age[i] = aged;
            address[i] = a & ~expired;
            // expired includes used, so a free slot with stale confidence is not subtracted again.
            dropped += expired & static_cast<uint32_t>(confidence[i] >= threshold);
        }
    }
    p->aircraft_count -= static_cast<int32_t>(dropped);
}
