// Decoder stage of the pipeline: validate the candidates of the block two
// calls back in position order, age the whitelist, deliver due messages.
#include "adsb_parser.h"
#include "delivery.h"
#include "validate.h"
#include "whitelist.h"

void decode_task(void *arg)
{
    adsb_parser *p = static_cast<adsb_parser *>(arg);
    if (p->decode_tasks) {
        for (int k = 0; k < 10; k++) {
            fetch_task *slice = &p->decode_tasks[k];
            for (uint32_t i = 0; i < slice->candidate_count; i++)
                validate_candidate(p, &slice->candidates[i]);
            slice->candidate_count = 0;
        }
    }
    whitelist_aging(p);
    deliver_messages(p);
}
