// A parser record filled by hand for decoder unit tests: whitelist tables,
// coefficient tables and shifts for r, and a callback that records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adsb_parser.h"

// One callback call, kept with its own copy of the bytes, so a test can look at it after the
// parser has reused or freed its queue.
struct delivered {
    std::vector<uint8_t> msg;
    uint32_t address;
    float level;
    float noise;
    uint64_t timestamp;
};

// Appends to the vector behind user_data, which has to be a std::vector<delivered>; the
// test_parser constructor passes the address of its own out.
inline void record_callback(const uint8_t *msg, int len, uint32_t address, float level,
                            float noise, uint64_t timestamp, void *user_data)
{
    auto *out = static_cast<std::vector<delivered> *>(user_data);
    out->push_back({std::vector<uint8_t>(msg, msg + len), address, level, noise, timestamp});
}

// Owns the three whitelist tables and whatever queue the parser allocates. p.user_data points into
// the same object, so a copy would record into the other object's out and free the tables twice;
// copying is therefore deleted.
struct test_parser {
    adsb_parser p{};
    std::vector<delivered> out;

    // r: samples per chip; threshold: the user's whitelist threshold.
    explicit test_parser(uint32_t r = 12, uint32_t threshold = 5, int32_t timeout = 60)
    {
        // Static, because p keeps referring to the chosen pair after the constructor has returned.
        static const int32_t lpf6[5] = {4, 5, 4, 0, 13}, bpf6[5] = {-17, 11, -136, 127, 291};
        static const int32_t lpf10[5] = {1, 1, 1, 0, 3}, bpf10[5] = {-17, 53, -86, 127, 283};
        static const int32_t lpf12[5] = {1, 1, 1, 1, 4}, bpf12[5] = {-30, 73, -49, 127, 279};
        p.whitelist_address = table();
        p.whitelist_age = table();
        p.whitelist_confidence = table();
        p.samples_per_chip = r;
        // The threshold is scaled to weight units of 28. The default 5 becomes 140, so one clean
        // DF 17 at 112 falls short and two at 224 pass.
        p.whitelist_threshold = threshold * 28;
        p.timeout = timeout;
        p.block_samples = 262144;
        p.df_ignore_mask = 0xFF000000u | DF_INVALID;
        p.fec_bits = 1;
        p.callback = record_callback;
        p.user_data = &out;
        // Shifts at preamble filter 4.
        p.bpf_shift = 4;
        p.envelope_shift = 3;
        p.decode_shifts = envelope_shifts{3, 3};
        if (r == 6) {
            p.lpf = lpf6, p.bpf = bpf6, p.power_shift = 3;
        } else if (r == 10) {
            p.lpf = lpf10, p.bpf = bpf10, p.power_shift = 1;
        } else {
            p.lpf = lpf12, p.bpf = bpf12, p.power_shift = 2;
        }
    }
    ~test_parser()
    {
        free(p.whitelist_address);
        free(p.whitelist_age);
        free(p.whitelist_confidence);
        // Not allocated here: p{} starts it as null, and free accepts null if nothing was ever
        // queued.
        free(p.message_queue);
    }
    test_parser(const test_parser &) = delete;
    test_parser &operator=(const test_parser &) = delete;

    static uint32_t *table()
    {
        // Zeroed memory matters: address 0 marks a slot as empty.
        return static_cast<uint32_t *>(calloc(6144, sizeof(uint32_t)));
    }

    // Slots in use whose confidence reached the threshold.
    int32_t confirmed_slots() const
    {
        int32_t n = 0;
        for (int i = 0; i < 6144; i++)
            n += p.whitelist_address[i] != 0 && p.whitelist_confidence[i] >= p.whitelist_threshold;
        return n;
    }
};
