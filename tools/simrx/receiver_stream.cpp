// Sample generation for the emulated receivers' bulk endpoint.
#include "receiver_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Produces the bytes of each emulated bulk transfer in two steps. sim_stream_take, run under the
// bus lock, copies the device's settings into a job and advances the stream counters.
// sim_stream_fill then works from that job alone, so it needs no lock. Samples come from generate,
// go through a 4096-entry gain table and are encoded either as two bytes each or eight to twelve
// bytes. For a looped file the encoded bytes are kept in a prepared loop and copied from there
// whenever the packing groups line up.
void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// The stream's codes through the gain (identity without one): a table
// gives the same result as the arithmetic on every sample.
void gain_table(int32_t gain_q16, uint16_t *table)
{
    for (int32_t c = 0; c < 4096; c++) {
        if (gain_q16 == 0) {
            table[c] = (uint16_t)c;
            continue;
        }
        // Deviation from mid-scale 2048 is scaled in 16.16 fixed point. With gain 32768 (one
        // half), code 2148 has d = 100, which becomes 50, so the entry is 2098. With gain 131072
        // (double), code 4000 would reach 5952 and is clipped to 4095.
        const int64_t d = (int64_t)c - 2048;
        const int64_t v = 2048 + ((d * gain_q16 + 32768) >> 16); // rounded
        table[c] = (uint16_t)(v < 0 ? 0 : v > 4095 ? 4095 : v);
    }
}

// n samples as the endpoint sends them: 8 in 12 bytes when packed (whole
// groups only), else 2 bytes each.
void encode(const uint16_t *s, uint32_t n, const uint16_t *table, int packing, unsigned char *p)
{
    if (!packing) {
        for (uint32_t i = 0; i < n; i++) {
            // The mask keeps the table index below 4096 even when a source sets higher bits.
            const uint16_t v = table[s[i] & 0xFFF];
            p[2 * i] = (unsigned char)v;
            p[2 * i + 1] = (unsigned char)(v >> 8);
        }
        return;
    }
    for (uint32_t g = 0; g < n / 8; g++, s += 8, p += 12) {
        uint32_t a[8];
        for (int k = 0; k < 8; k++)
            a[k] = table[s[k] & 0xFFF];
        // Eight 12-bit codes fill three 32-bit words, so a[2] and a[5] straddle a word boundary.
        // An a[2] of 0xABC puts 0xAB at the bottom of the first word and 0xC at the top of the
        // second.
        put_le32(p, a[0] << 20 | a[1] << 8 | a[2] >> 4);
        put_le32(p + 4, (a[2] & 0xF) << 28 | a[3] << 16 | a[4] << 4 | a[5] >> 8);
        put_le32(p + 8, (a[5] & 0xFF) << 24 | a[6] << 12 | a[7]);
    }
}

size_t encoded_offset(size_t sample, int packing)
{
    // When packed, the sample must be a multiple of 8, since a partial group is rounded down:
    // sample 16 is at byte 24 packed and byte 32 unpacked.
    return packing ? sample / 8 * 12 : sample * 2;
}

void generate(const sim_stream_job &job, uint16_t *s)
{
    const uint64_t first = job.first_index;
    const uint32_t n = job.samples;
    switch (job.source) {
    case SOURCE_RAMP:
        for (uint32_t i = 0; i < n; i++)
            s[i] = (uint16_t)(((first + i) * 7) & 4095);
        return;
    case SOURCE_FUNCTION:
        job.fn(s, n, first, job.user);
        return;
    case SOURCE_FILE: {
        const std::vector<uint16_t> &f = *job.file;
        // Playback position follows from the absolute stream index. For a 10-sample file, index 27
        // starts at 7, and a request for 15 samples copies 3, then 10, then 2.
        size_t k = (size_t)(first % f.size());
        for (uint32_t done = 0; done < n;) {
            const uint32_t take = (uint32_t)std::min<size_t>(f.size() - k, n - done);
            memcpy(s + done, f.data() + k, (size_t)take * 2);
            done += take;
            k = 0;
        }
        return;
    }
    case SOURCE_TONE: {
        // Periods of 0 and 1 still give a half period of 1, which keeps the division below valid.
        // An odd period rounds down, so 5 plays as 4.
        const uint32_t half = job.tone_period / 2 ? job.tone_period / 2 : 1;
        // Preamble pulses at 0, 1, 3.5 and 4.5 microseconds, 0.5 long each.
        const double us = job.burst_rate / 1e6;
        // Pulse edges are rounded to whole samples. At 10,000,000 samples per second a pulse is 5
        // samples long and the starts are 0, 10, 35 and 45.
        const uint64_t pulse = (uint64_t)std::lround(0.5 * us);
        const uint64_t starts[4] = {0, (uint64_t)std::lround(1.0 * us),
                                    (uint64_t)std::lround(3.5 * us),
                                    (uint64_t)std::lround(4.5 * us)};
        for (uint32_t i = 0; i < n; i++) {
            // Phase comes from the stream index, so the wave and the bursts continue unbroken from
            // one transfer to the next.
            const uint64_t k = first + i;
            int v = 2048 + (((k / half) & 1) ? job.tone_amplitude : -(int)job.tone_amplitude);
            if (job.burst_interval != 0) {
                const uint64_t p = k % job.burst_interval;
                for (uint64_t b : starts)
                    if (p >= b && p < b + pulse)
                        v += 4 * job.tone_amplitude;
            }
            s[i] = (uint16_t)(v < 0 ? 0 : v > 4095 ? 4095 : v);
        }
        return;
    }
    }
}

// A transfer of a looped file copied from the prepared loop, encoding the
// pieces it reaches for the first time. False when the transfer does not
// start on a packing group of the loop (the caller generates it).
bool fill_prepared(const sim_stream_job &job, unsigned char *out)
{
    sim_prepared_loop &l = *job.prepared;
    const std::vector<uint16_t> &f = *l.file;
    const size_t size = f.size();
    // Packed bytes can only be copied if both the start and the loop's wrap fall on a group of 8.
    // A 12-sample file would need a group made of its last 4 and first 4 samples. Nothing has been
    // written to out at this point, so the caller can start over.
    if (job.packing && (size % 8 != 0 || job.first_index % 8 != 0))
        return false;
    if (!l.bytes) {
        // Left unwritten (and so untouched by the kernel) until reached.
        l.bytes.reset(new unsigned char[encoded_offset(size, l.packing)]);
        l.ready.assign((size + sim_prepared_piece - 1) / sim_prepared_piece, 0);
    }
    // A 20000-sample loop has three pieces, the last one short. From position 19000 a transfer of
    // 2000 samples takes 1000 from piece 2, then wraps and takes 1000 from piece 0.
    size_t pos = (size_t)(job.first_index % size);
    size_t left = job.packing ? job.samples / 8 * 8 : job.samples;
    while (left > 0) {
        const size_t take = std::min(size - pos, left);
        for (size_t k = pos / sim_prepared_piece; k <= (pos + take - 1) / sim_prepared_piece; k++) {
            if (l.ready[k])
                continue;
            const size_t a = k * sim_prepared_piece, b = std::min(a + sim_prepared_piece, size);
            encode(f.data() + a, (uint32_t)(b - a), l.table, l.packing,
                   l.bytes.get() + encoded_offset(a, l.packing));
            l.ready[k] = 1;
        }
        const size_t bytes = encoded_offset(take, l.packing);
        memcpy(out, l.bytes.get() + encoded_offset(pos, l.packing), bytes);
        out += bytes;
        left -= take;
        pos = 0;
    }
    return true;
}

} // namespace

uint32_t sim_samples_in(int length, int packing)
{
    // Bytes that do not fill a whole unit are ignored: 100 bytes hold 64 samples packed (96 bytes
    // used) or 50 unpacked.
    return packing ? (uint32_t)(length / 12) * 8 : (uint32_t)(length / 2);
}

sim_stream_job sim_stream_take(rx_model *d, int length)
{
    sim_stream_job job = {};
    job.source = d->source;
    job.fn = d->source_fn;
    job.user = d->source_user;
    job.file = d->file;
    job.tone_amplitude = d->tone_amplitude;
    job.tone_period = d->tone_period;
    job.burst_interval = d->burst_interval;
    job.burst_rate = (uint32_t)sim_pacing_rate(d);
    job.packing = d->packing;
    job.length = length;
    job.samples = sim_samples_in(length, d->packing);
    job.first_index = d->stream_index;
    const int g = sim_combined_gain(d);
    // With 2 dB per step and reference 21, gain 18 means -6 dB, a factor of about 0.501, stored as
    // 32846. The ramp keeps 0, so its codes pass unscaled.
    if (g >= 0 && job.source != SOURCE_RAMP)
        job.gain_q16 = (int32_t)std::lround(
            65536.0 * std::pow(10.0, (g - d->reference_gain) * d->db_per_step / 20.0));
    job.completion_fn = d->completion_fn;
    job.completion_user = d->completion_user;
    if (job.source == SOURCE_FILE) {
        const sim_prepared_loop *l = d->prepared.get();
        // A change of file, gain or packing makes the stored bytes useless. A new loop replaces
        // the old one instead of altering it, so a job that still holds the old one is unaffected.
        if (l == nullptr || l->file != d->file || l->gain_q16 != job.gain_q16 ||
            l->packing != job.packing) {
            auto fresh = std::make_shared<sim_prepared_loop>();
            fresh->file = d->file;
            fresh->gain_q16 = job.gain_q16;
            fresh->packing = job.packing;
            gain_table(job.gain_q16, fresh->table);
            d->prepared = fresh;
        }
        job.prepared = d->prepared;
    }
    // The stream advances by the full sample count even if the transfer is then cut short, so the
    // samples in the unreported half are lost to the reader.
    d->stream_index += job.samples;
    d->pace_samples += job.samples;
    d->completions++;
    job.actual_length = length;
    // Counts down to a single short transfer: a value of 2 lets two full ones pass, halves the
    // third and then rests at -1. The short one is left out of samples_streamed.
    if (d->short_after == 0) {
        job.actual_length = length / 2;
        d->short_after = -1;
    } else {
        if (d->short_after > 0)
            d->short_after--;
        d->samples_streamed += job.samples;
    }
    return job;
}

void sim_pack(const uint16_t *s, unsigned char *p, uint32_t count)
{
    // Uses the same word layout as encode but applies no gain table; samples beyond the last whole
    // group of 8 are ignored.
    for (uint32_t g = 0; g < count / 8; g++, s += 8, p += 12) {
        const uint32_t a[8] = {s[0] & 0xFFFu, s[1] & 0xFFFu, s[2] & 0xFFFu, s[3] & 0xFFFu,
                               s[4] & 0xFFFu, s[5] & 0xFFFu, s[6] & 0xFFFu, s[7] & 0xFFFu};
        put_le32(p, a[0] << 20 | a[1] << 8 | a[2] >> 4);
        put_le32(p + 4, (a[2] & 0xF) << 28 | a[3] << 16 | a[4] << 4 | a[5] >> 8);
        put_le32(p + 8, (a[5] & 0xFF) << 24 | a[6] << 12 | a[7]);
    }
}

void sim_stream_generate(const sim_stream_job &job, unsigned char *buffer)
{
    // The scratch buffer is kept per thread and only grows, so repeated transfers do not allocate
    // again.
    thread_local std::vector<uint16_t> scratch;
    if (scratch.size() < job.samples)
        scratch.resize(job.samples);
    generate(job, scratch.data());
    uint16_t table[4096];
    gain_table(job.gain_q16, table);
    encode(scratch.data(), job.samples, table, job.packing, buffer);
}

void sim_stream_fill(const sim_stream_job &job, unsigned char *buffer)
{
    if (job.completion_fn != nullptr)
        job.completion_fn(job.first_index, job.samples, job.completion_user);
    // job.prepared is set only for file sources. If the transfer is not aligned to the loop's
    // groups, the samples are generated directly instead.
    if (job.prepared && fill_prepared(job, buffer))
        return;
    sim_stream_generate(job, buffer);
}
