// Decoder stage of the pipeline: validate the candidates of the block two
// calls back in position order, age the whitelist, deliver due messages,
// and take the snapshot of the whitelist the next search reads.
#include "adsb_parser.h"
#include "delivery.h"
#include "validate.h"
#include "whitelist.h"
#include "whitelist_recent.h"
#include "whitelist_snapshot.h"

namespace {

// Candidates [from, to) of a screened slice, none listed for a check: each
// is a rejection unless its address came into the whitelist since the
// snapshot, then it is validated like any other (built first where the
// search left only its position).
void recheck_misses(adsb_parser *p, const fetch_task *slice, uint32_t from, uint32_t to)
{
    const uint64_t since = slice->snapshot_insertions;
    const uint64_t *filter = whitelist_recent_filter(p, since);
    for (uint32_t i = from; i < to; i++) {
        if (whitelist_missed_with(p, filter, since, slice->miss_address[i]))
            continue;
        candidate *c = &slice->candidates[i];
        if (c->measured_len == CANDIDATE_UNBUILT)
            candidate_build(c, p->envelope_decode, p->samples_per_chip);
        validate_candidate(p, c);
    }
}

void decode_slice(adsb_parser *p, fetch_task *slice)
{
    if (!slice->screened) {
        for (uint32_t i = 0; i < slice->candidate_count; i++)
            validate_candidate(p, &slice->candidates[i]);
        return;
    }
    uint32_t next = 0;
    for (uint32_t j = 0; j < slice->check_count; j++) {
        uint32_t i = slice->checks[j];
        // Nothing inserted since the snapshot (the usual case): every
        // candidate up to the listed one is a rejection.
        if (p->whitelist_insertions != slice->snapshot_insertions)
            recheck_misses(p, slice, next, i);
        validate_candidate(p, &slice->candidates[i]);
        next = i + 1;
    }
    if (p->whitelist_insertions != slice->snapshot_insertions)
        recheck_misses(p, slice, next, slice->candidate_count);
}

} // namespace

void decode_task(void *arg)
{
    adsb_parser *p = static_cast<adsb_parser *>(arg);
    if (p->decode_tasks) {
        for (uint32_t k = 0; k < PARSER_SLICES; k++) {
            fetch_task *slice = &p->decode_tasks[k];
            decode_slice(p, slice);
            // Emptied as a whole: a drain decodes the same tasks again
            // without a search between, which must then find nothing.
            slice->candidate_count = 0;
            slice->check_count = 0;
        }
    }
    whitelist_aging(p);
    deliver_messages(p);
    if (p->snapshot_next)
        whitelist_snapshot_take(p, p->snapshot_next);
}
