// Message delivery.
#include "delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adsb_parser.h"

namespace {

// Measures accepted messages, merges repeated detections of one address and passes the results to
// the callback. emit_message takes level and noise from the candidate or from measure_signal, then
// updates a recent record or appends one to p->message_queue, which queue_reserve grows;
// deliver_messages removes records from the front. Both use decode_block_start: timestamps count
// from it and deliver_messages moves it on by one block, so a block's messages must be emitted
// before deliver_messages runs for that block.
void *aligned_queue_allocate(size_t bytes)
{
    void *mem = nullptr;
    if (posix_memalign(&mem, 32, bytes) != 0)
        return nullptr;
    return mem;
}

// Makes room for one more record; false when memory is exhausted.
bool queue_reserve(adsb_parser *p)
{
    if (p->queue_capacity != 0 && p->queue_capacity > p->queue_count)
        return true;
    // Capacity runs 0, 4, 12, 28. It is computed in 64 bits so that the limit test sees the true
    // value before it is narrowed to int32_t.
    int64_t capacity = (static_cast<int64_t>(p->queue_capacity) + 2) * 2;
    size_t bytes = static_cast<size_t>(capacity) * sizeof(decoded_message);
    decoded_message *grown = nullptr;
    if (capacity <= INT32_MAX)
        grown = static_cast<decoded_message *>(queue_allocate(bytes));
    // The old array, its count and its capacity are still untouched here, so records already
    // queued survive a failed growth.
    if (!grown) {
        fprintf(stderr, "malloc fail, request size %zu\n", bytes);
        return false;
    }
    if (p->queue_count > 0)
        memcpy(grown, p->message_queue,
               static_cast<size_t>(p->queue_count) * sizeof(decoded_message));
    free(p->message_queue);
    p->message_queue = grown;
    p->queue_capacity = static_cast<int32_t>(capacity);
    return true;
}

void store(decoded_message *d, const uint8_t *msg, uint32_t len, uint64_t timestamp,
           uint32_t weight, float level, float noise)
{
    memcpy(d->msg, msg, len);
    d->len = len;
    d->timestamp = timestamp;
    d->weight = weight;
    d->level = level;
    d->noise = noise;
}

} // namespace

void *(*queue_allocate)(size_t bytes) = aligned_queue_allocate;

void signal_sums_reference(const uint32_t *e, uint32_t r, uint32_t bits, uint64_t *pulse,
                           uint64_t *quiet)
{
    uint64_t hi = 0, lo = 0;
    for (uint32_t k = 0; k < bits; k++) {
        // The stronger half counts as pulse whichever way the bit was decoded, so the sums need no
        // message bytes.
        uint32_t a = e[2 * r * k];
        uint32_t b = e[2 * r * k + r];
        hi += a > b ? a : b;
        lo += a > b ? b : a;
    }
    *pulse = hi;
    *quiet = lo;
}

namespace {

void sums_of(const adsb_parser *p, signal_sums_fn sums, const uint32_t *e, uint32_t bits,
             uint64_t *pulse, uint64_t *quiet)
{
    if (sums)
        sums(e, bits, pulse, quiet);
    else
        signal_sums_reference(e, p->samples_per_chip, bits, pulse, quiet);
}

// Level and noise from the sums, at the finer shift of the entries summed.
void signal_of(const adsb_parser *p, uint64_t pulse, uint64_t quiet, uint32_t shift,
               uint32_t bits, float *level, float *noise)
{
    double gain = static_cast<double>(1u << (p->bpf_shift + 1)) / p->bpf[4];
    double scale = gain * gain * static_cast<double>(1ull << (p->power_shift + shift)) /
                   (static_cast<double>(p->lpf[4]) * bits);
    // Noise is held at 1.0 or more, even for a quiet sum of zero; level has no such floor.
    double q = static_cast<double>(quiet) * scale;
    *level = static_cast<float>(static_cast<double>(pulse) * scale);
    *noise = static_cast<float>(q > 1.0 ? q : 1.0);
}

} // namespace

void measure_signal(const adsb_parser *p, const uint32_t *envelope, uint32_t position,
                    uint32_t len, float *level, float *noise)
{
    measure_signal_with(p, p->signal_sums, p->decode_shifts, envelope, position, len, level,
                        noise);
}

void measure_signal_with(const adsb_parser *p, signal_sums_fn sums, envelope_shifts shifts,
                         const uint32_t *envelope, uint32_t position, uint32_t len,
                         float *level, float *noise)
{
    uint32_t r = p->samples_per_chip;
    uint32_t bits = 8 * len;
    const uint32_t *e = envelope + 16 * r;
    uint64_t pulse, quiet;
    // Entries below 240r are history: 16r of preamble plus 2r for each of 112 bits. One pass is
    // enough when both parts share a scale or when bit 0 already lies in the block.
    if (shifts.history == shifts.block || position + 16 * r >= 240 * r) {
        sums_of(p, sums, e, bits, &pulse, &quiet);
        signal_of(p, pulse, quiet, shifts.block, bits, level, noise);
        return;
    }
    // The message starts in the history: the bits wholly before the block
    // and those wholly in it are summed apart and brought to the finer of
    // the two scales after (shifts below 32 commute with max, min and the
    // sum); at most one bit has its halves on both sides.
    uint32_t shift = shifts.history < shifts.block ? shifts.history : shifts.block;
    uint32_t in_history = 240 * r - (position + 16 * r);
    // before counts the bits whose second half also starts in the history; from is the first bit
    // starting in the block. With r = 2 and in_history = 10 they are 2 and 3: bit 2 has its halves
    // at entries 8 and 10, one on each side. With in_history = 12 both are 3 and no bit is split.
    // The test against r keeps the unsigned subtraction from wrapping.
    uint32_t before = in_history > r ? (in_history - r - 1) / (2 * r) + 1 : 0;
    uint32_t from = (in_history + 2 * r - 1) / (2 * r);
    // A short message can end inside the history; both limits then become bits, the second sum
    // covers nothing and no split bit is added.
    before = before < bits ? before : bits;
    from = from < bits ? from : bits;
    uint64_t p0, q0, p1, q1;
    sums_of(p, sums, e, before, &p0, &q0);
    sums_of(p, sums, e + 2 * r * from, bits - from, &p1, &q1);
    pulse = (p0 << (shifts.history - shift)) + (p1 << (shifts.block - shift));
    quiet = (q0 << (shifts.history - shift)) + (q1 << (shifts.block - shift));
    if (before < from) {
        // The halves of the split bit have different scales, so they are aligned before the
        // comparison; raw values could name the wrong half as the stronger.
        uint64_t a = static_cast<uint64_t>(e[2 * r * before]) << (shifts.history - shift);
        uint64_t b = static_cast<uint64_t>(e[2 * r * before + r]) << (shifts.block - shift);
        pulse += a > b ? a : b;
        quiet += a > b ? b : a;
    }
    signal_of(p, pulse, quiet, shift, bits, level, noise);
}

void measure_signal_reference(const adsb_parser *p, envelope_shifts shifts,
                              const uint32_t *envelope, uint32_t position, uint32_t len,
                              float *level, float *noise)
{
    uint32_t r = p->samples_per_chip;
    uint32_t bits = 8 * len;
    const uint32_t *e = envelope + 16 * r;
    uint32_t shift = shifts.block;
    uint64_t pulse = 0, quiet = 0;
    if (shifts.history == shifts.block || position + 16 * r >= 240 * r) {
        for (uint32_t k = 0; k < bits; k++) {
            uint32_t a = e[2 * r * k];
            uint32_t b = e[2 * r * k + r];
            pulse += a > b ? a : b;
            quiet += a > b ? b : a;
        }
    } else {
        // The message starts in the history: bring every entry to the finer
        // of the two scales before comparing and adding.
        shift = shifts.history < shifts.block ? shifts.history : shifts.block;
        auto at = [&](uint32_t i) -> uint64_t {
            uint32_t s = position + 16 * r + i < 240 * r ? shifts.history : shifts.block;
            return static_cast<uint64_t>(e[i]) << (s - shift);
        };
        for (uint32_t k = 0; k < bits; k++) {
            uint64_t a = at(2 * r * k);
            uint64_t b = at(2 * r * k + r);
            pulse += a > b ? a : b;
            quiet += a > b ? b : a;
        }
    }
    // signal_of does the same arithmetic; a change to one must be made in the other for their
    // results to agree.
    double gain = static_cast<double>(1u << (p->bpf_shift + 1)) / p->bpf[4];
    double scale = gain * gain * static_cast<double>(1ull << (p->power_shift + shift)) /
                   (static_cast<double>(p->lpf[4]) * bits);
    double q = static_cast<double>(quiet) * scale;
    *level = static_cast<float>(static_cast<double>(pulse) * scale);
    *noise = static_cast<float>(q > 1.0 ? q : 1.0);
}

void emit_message(adsb_parser *p, const candidate *c, const uint8_t *msg, uint32_t len,
                  uint32_t address, uint32_t weight)
{
    float level = c->level, noise = c->noise;
    // An earlier measurement counts only for the same length. candidate_build leaves measured_len
    // at 0, so such candidates are measured here.
    if (c->measured_len != len)
        measure_signal(p, c->envelope, c->position, len, &level, &noise);
    uint64_t timestamp = p->decode_block_start + c->position;
    // Room is made before the scan, since growing replaces the array; the queue pointer below is
    // taken afterwards.
    if (!queue_reserve(p))
        return;

    int64_t window = 2 * static_cast<int64_t>(p->samples_per_chip);
    decoded_message *queue = p->message_queue;
    for (int32_t i = p->queue_count - 1; i >= 0; i--) {
        decoded_message *d = &queue[i];
        // Walking back from the newest record, the scan ends at the first one out of reach. With r
        // = 4 and timestamp 1000, a record at 992 can still merge and one at 991 ends the search.
        if (static_cast<int64_t>(d->timestamp) + window < static_cast<int64_t>(timestamp))
            break;
        if (d->address != address)
            continue;
        // Greater weight wins, then the higher level; on a full tie the queued record stays.
        // Either way the new detection gets no record of its own.
        if (d->weight < weight || (d->weight == weight && level > d->level))
            store(d, msg, len, timestamp, weight, level, noise);
        return;
    }
    decoded_message *d = &queue[p->queue_count++];
    memset(d->msg, 0, sizeof d->msg);
    d->address = address;
    store(d, msg, len, timestamp, weight, level, noise);
}

void deliver_messages(adsb_parser *p)
{
    uint64_t horizon = p->decode_block_start + p->block_samples;
    p->decode_block_start = horizon;
    int64_t window = 2 * static_cast<int64_t>(p->samples_per_chip);
    int32_t due = 0;
    for (; due < p->queue_count; due++) {
        const decoded_message *d = &p->message_queue[due];
        // A younger record waits because the next block may bring a detection to merge with it.
        // With r = 4 and horizon 1000, 992 goes out and 993 stays, along with everything behind
        // it.
        if (static_cast<int64_t>(d->timestamp) + window > static_cast<int64_t>(horizon))
            break;
        // The callback gets a pointer into the queue itself, whose bytes are later moved or
        // overwritten; a receiver that needs them afterwards must copy them.
        p->callback(d->msg, static_cast<int>(d->len), d->address, d->level, d->noise,
                    d->timestamp, p->user_data);
    }
    if (due == 0)
        return;
    p->queue_count -= due;
    if (p->queue_count > 0)
        memmove(p->message_queue, p->message_queue + due,
                static_cast<size_t>(p->queue_count) * sizeof(decoded_message));
}
