// Decoder stage of the pipeline (placeholder: consumes the candidates).
#include "adsb_parser.h"

void decode_task(void *arg)
{
    adsb_parser *p = static_cast<adsb_parser *>(arg);
    if (!p->decode_tasks)
        return;
    for (int k = 0; k < 10; k++)
        p->decode_tasks[k].candidate_count = 0;
}
