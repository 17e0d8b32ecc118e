// The sample path: arbitrary samples in receiver-size blocks through the
// parser, with the settings taken from the input (rate and block size, error
// correction, verbatim, DX, level scale, a preamble filter that changes
// between blocks, samples lost ahead of the last block), then the drain at
// the end of input; the frames go through the program's message callback to
// all four writers.
//
// What must hold: every message has its length and valid parity (within the
// correction asked for, in verbatim mode), a timestamp inside a block that
// was fed, the statistics count each one; every flush fits its buffer and
// the four streams are exactly the frames of the messages delivered. And
// every kernel variant gives what the scalar rules give on the same samples.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adsb_parser.h"
#include "demod_fixture.h"
#include "file_input.h"
#include "fuzz_support.h"
#include "rx_callback.h"
#include "settings.h"
#include "stats.h"
#include "write_frame.h"

namespace {

struct block_clock {
    uint64_t first, end;
};

struct delivered {
    uint8_t msg[14];
    unsigned len;
    uint64_t timestamp;
    unsigned level;
};

struct run {
    uint32_t fec, verbatim, ignored;
    std::vector<block_clock> blocks;
    std::vector<delivered> messages;
    std::string streams[OUTPUT_FORMAT_COUNT];
};

run *current;

void on_message(const uint8_t *msg, int len, uint32_t address, float level, float noise,
                uint64_t timestamp, void *user)
{
    run &s = *current;
    FUZZ_CHECK(len == 7 || len == 14);
    if (s.verbatim)
        FUZZ_CHECK(reference_verbatim_valid(msg, unsigned(len), address, s.ignored, s.fec));
    else
        FUZZ_CHECK(reference_message_valid(msg, unsigned(len), address, s.ignored));
    bool inside = false;
    for (const block_clock &b : s.blocks)
        inside |= timestamp >= b.first && timestamp < b.end;
    FUZZ_CHECK(inside);
    delivered d{};
    memcpy(d.msg, msg, size_t(len));
    d.len = unsigned(len);
    d.timestamp = timestamp;
    d.level = signal_level(level, noise, settings.rssi_mode);
    s.messages.push_back(d);
    adsb_data_callback(msg, len, address, level, noise, timestamp, user);
}

void on_flush(const char *data, uint32_t length, int format)
{
    FUZZ_CHECK(format >= 0 && format < OUTPUT_FORMAT_COUNT);
    FUZZ_CHECK(data == write_buffer[format] && length <= uint32_t(WRITE_BUFFER_SIZE));
    current->streams[format].append(data, length);
}

// Rectifier and search of every kernel variant against the scalar rules, on
// the envelope of the second block (the first one is its history).
void compare_kernels(uint32_t r, const uint16_t *stream, uint32_t n, uint8_t pf, uint8_t npf,
                     uint32_t fec, uint32_t ignored)
{
    const std::vector<const demod_kernels *> kernels = runnable_kernels();
    bench_parser ref(r, n, pf, npf, fec, ignored);
    std::vector<bench_parser *> fast;
    for (size_t v = 0; v < kernels.size(); v++)
        fast.push_back(new bench_parser(r, n, pf, npf, fec, ignored));
    for (uint32_t b = 0; b < 2; b++) {
        ref.p.samples = stream + size_t(b) * n;
        rectify_reference(&ref.p);
        for (size_t v = 0; v < fast.size(); v++) {
            fast[v]->p.samples = ref.p.samples;
            rectify_with(&fast[v]->p, kernels[v]);
            FUZZ_CHECK(memcmp(fast[v]->p.envelope_fill, ref.p.envelope_fill,
                              (240 * r + n) * sizeof(uint32_t)) == 0);
            fast[v]->rotate();
        }
        ref.rotate();
    }
    fetch_task_reference(&ref.task);
    const std::vector<candidate> want = ref.found();
    for (size_t v = 0; v < fast.size(); v++) {
        fetch_task_with(&fast[v]->task, kernels[v]);
        const std::vector<candidate> got = fast[v]->found();
        FUZZ_CHECK(got.size() == want.size());
        for (size_t i = 0; i < got.size(); i++)
            FUZZ_CHECK(same_candidate(got[i], fast[v]->p.envelope_scan, want[i],
                                      ref.p.envelope_scan));
        delete fast[v];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_bytes in{data, size};
    // 12, 20, 24 MSPS in the receiver's blocks, and 24 MSPS packed.
    static const uint32_t rates[4] = {6, 10, 12, 12};
    static const uint32_t sizes[4] = {262144, 262144, 262144, 196608};
    const uint8_t mode = in.u8() % 4;
    const uint8_t flags = in.u8();
    uint32_t r = rates[mode];
    const uint32_t n = sizes[mode];
    run s;
    s.fec = flags % 3;
    s.verbatim = (flags >> 2) & 1;
    const uint8_t dx = (flags >> 3) & 1;
    settings.rssi_mode = (flags >> 4) & 1 ? 1 : 2;
    const bool gap = (flags >> 5) & 1;
    const bool tiled = (flags >> 6) & 1;
    s.ignored = (flags >> 7) & 1 ? 0u : 0xFF000000u;
    uint8_t pf[3];
    for (uint8_t &f : pf)
        f = uint8_t(1 + in.u8() % 60);
    const uint8_t npf = in.u8() % 61;
    const uint8_t whitelist = uint8_t(1 + in.u8() % 20);
    const uint64_t lost = 1 + in.u32() % (4 * n);
    const uint32_t place = in.u32() % (3 * n);

    // Three blocks of the stream: the rest of the input as 16-bit samples,
    // repeated, or once at a place in silence.
    const size_t m = in.rest_size() / 2;
    std::vector<uint16_t> stream(3 * size_t(n), 2048);
    if (m && tiled) {
        for (size_t j = 0; j < stream.size(); j += m)
            memcpy(&stream[j], in.rest(), 2 * std::min(m, stream.size() - j));
    } else if (m) {
        memcpy(&stream[place], in.rest(), 2 * std::min(m, stream.size() - place));
    }

    compare_kernels(r, stream.data(), n, pf[0], npf, s.fec, s.ignored);

    current = &s;
    settings.autogain = 1;
    settings.flush_interval = int64_t(5) * 2 * r * 1000;
    for (int f = 0; f < OUTPUT_FORMAT_COUNT; f++)
        format_active[f] = 1;
    write_buffers_reset();
    output_sink = on_flush;
    stats_file_start();

    adsb_parser *p = adsb_parser_create(uint8_t(r), 60, uint8_t(s.verbatim), uint8_t(s.fec),
                                        pf[0], npf, whitelist, dx, 2, s.ignored, on_message,
                                        &r);
    for (uint32_t b = 0; b < 3; b++) {
        if (b == 2 && gap)
            p->rectify_block_start += lost;
        if (b > 0)
            adsb_parser_set_preamble_filter(p, pf[b], npf);
        s.blocks.push_back({p->rectify_block_start, p->rectify_block_start + n});
        adsb_parser_process(p, stream.data() + size_t(b) * n, n);
        write_frame(p->decode_block_start);
    }
    file_input_drain(p);
    adsb_parser_delete(p);
    // Whatever is still buffered, as the next age check would send it.
    write_frame(s.blocks.back().end + 2 * uint64_t(settings.flush_interval));

    int64_t counted = 0;
    for (int d = 0; d < 32; d++)
        counted += stats_active->df_counts[d];
    FUZZ_CHECK(counted == int64_t(s.messages.size()));
    for (int f = 0; f < OUTPUT_FORMAT_COUNT; f++) {
        std::string want;
        for (const delivered &d : s.messages)
            want += reference_frame(f, d.msg, d.len, d.timestamp, r, d.level,
                                    settings.rssi_mode);
        FUZZ_CHECK(s.streams[f] == want);
    }
    current = nullptr;
    return 0;
}
