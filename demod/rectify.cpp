// Rectification: raw samples to envelope.
#include "demod_internal.h"
#include "kernels.h"

#include <cstring>

namespace {

// History: the newest 16 work values and 240r envelope entries move to the
// front before anything of the new block is written.
void copy_history(adsb_parser *p)
{
    uint32_t n = p->block_samples;
    uint32_t h = 240 * p->samples_per_chip;
    memmove(p->centered, p->centered + n, 16 * sizeof(int32_t));
    memmove(p->power, p->power + n, 16 * sizeof(int32_t));
    memcpy(p->envelope_fill, p->envelope_scan + n, h * sizeof(uint32_t));
    p->fill_shifts = envelope_shifts{p->scan_shifts.block, p->envelope_shift};
}

} // namespace

void rectify_with(adsb_parser *p, const demod_kernels *k)
{
    copy_history(p);
    uint32_t n = p->block_samples;
    if (n == 0)
        return;
    uint32_t h = 240 * p->samples_per_chip;
    // The kernels carry the taps of their rate as constants, the same as
    // p->bpf and p->lpf; some take the band-pass taps from p->bpf instead.
    k->rectify[demod_rate_index(p->samples_per_chip)](p->samples, p->centered, p->power,
                                                       p->envelope_fill + h, n, p->bpf,
                                                       p->bpf_shift, p->power_shift,
                                                       p->envelope_shift);
}

void rectify_task(void *arg)
{
    rectify_with(static_cast<adsb_parser *>(arg), demod_active_kernels());
}

// The rule as written, one sample at a time.
void rectify_reference(adsb_parser *p)
{
    copy_history(p);
    uint32_t n = p->block_samples;
    uint32_t h = 240 * p->samples_per_chip;
    const int32_t *b = p->bpf;
    const int32_t *l = p->lpf;
    for (uint32_t i = 0; i < n; i++)
        p->centered[16 + i] = static_cast<int32_t>(static_cast<uint32_t>(p->samples[i]) - 2048u);
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *c = p->centered;
        int32_t s = b[0] * c[i] + b[1] * c[i + 2] + b[2] * c[i + 4] + b[3] * c[i + 6];
        s >>= p->bpf_shift;
        // Square in unsigned arithmetic: for valid input below 2^31 either
        // way; for corrupt input it wraps instead of overflowing.
        int32_t sq = static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(s));
        p->power[16 + i] = sq >> p->power_shift;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = 0;
        for (int t = 0; t < 4; t++)
            s += static_cast<uint32_t>(l[t]) * static_cast<uint32_t>(p->power[i + t]);
        p->envelope_fill[h + i] = s >> p->envelope_shift;
    }
}
