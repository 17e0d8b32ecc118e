// Decoder cost per candidate: the decoder stage run over ten slices of
// prepared candidates, for the common case, rejections and correction
// attempts. Fixed seeds; the candidates are the same in every run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "adsb_parser.h"
#include "parity.h"
#include "whitelist.h"

namespace {

constexpr uint32_t R = 12;
constexpr uint32_t PER_SLICE = 400;
constexpr uint32_t BLOCK = 262144;
const int32_t LPF[5] = {1, 1, 1, 1, 4};
const int32_t BPF[5] = {-30, 73, -49, 127, 279};

// Drops each delivered message, so that the timing covers the decoder and no consumer.
void discard(const uint8_t *, int, uint32_t, float, float, uint64_t, void *) {}

// KNOWN_CLEAN has a whitelisted address and matching parity; ONE_ERROR_DF17 is the same with one
// bit flipped. NOISE_DF17 keeps the whitelisted address but has random parity bytes.
// OVERLAY_UNKNOWN is random apart from its first byte.
enum kind { KNOWN_CLEAN, OVERLAY_UNKNOWN, NOISE_DF17, ONE_ERROR_DF17 };

// Owns the whitelist arrays, the candidates and the envelope. The parser holds pointers into them
// and into slices, so a fixture must stay where it was built and not be copied.
struct fixture {
    adsb_parser p{};
    fetch_task slices[PARSER_SLICES]{};
    std::vector<candidate> storage[PARSER_SLICES];
    std::vector<uint32_t> envelope;

    fixture(kind k, uint32_t fec)
    {
        parity_tables_build(fec);
        p.whitelist_address = static_cast<uint32_t *>(calloc(WHITELIST_SLOTS, 4));
        p.whitelist_age = static_cast<uint32_t *>(calloc(WHITELIST_SLOTS, 4));
        p.whitelist_confidence = static_cast<uint32_t *>(calloc(WHITELIST_SLOTS, 4));
        p.samples_per_chip = R;
        p.block_samples = BLOCK;
        p.fec_bits = fec;
        p.whitelist_threshold = 5 * 28;
        p.timeout = 60;
        p.df_ignore_mask = 0xFF000000u | DF_INVALID;
        p.lpf = LPF, p.bpf = BPF;
        p.bpf_shift = 4, p.power_shift = 2, p.envelope_shift = 3;
        p.decode_shifts = envelope_shifts{3, 3};
        p.callback = discard;
        envelope.assign(240 * R + BLOCK, 0);
        // The fixed seed makes the candidates depend on the order of the draws; an added or moved
        // rng call changes all that follow.
        std::mt19937 rng(42);
        for (auto &e : envelope)
            e = rng() % 4096;

        // 300 aircraft, all whitelisted.
        std::vector<uint32_t> aircraft;
        for (int i = 0; i < 300; i++) {
            // Gives 1 to 0xFFFFFE, leaving out the all-zeros and all-ones addresses.
            uint32_t a = 1 + rng() % 0xFFFFFE;
            aircraft.push_back(a);
            int32_t s = whitelist_insert(&p, a);
            // 224 lies above the threshold of 140 (5 * 28) set above.
            whitelist_confirm(&p, s, 224);
        }
        for (uint32_t s = 0; s < PARSER_SLICES; s++) {
            storage[s].resize(PER_SLICE);
            slices[s].candidates = storage[s].data();
            for (uint32_t i = 0; i < PER_SLICE; i++) {
                candidate &c = storage[s][i];
                // With ten slices, one slice spans 26214 positions and its last candidate sits at
                // 399 * 60 = 23940, so slices do not overlap.
                c.position = (BLOCK / PARSER_SLICES) * s + i * 60;
                c.envelope = envelope.data() + c.position;
                for (auto &b : c.msg)
                    b = static_cast<uint8_t>(rng());
                // Drawn for OVERLAY_UNKNOWN as well, which does not use it, so the random sequence
                // stays in step with the other kinds.
                uint32_t a = aircraft[rng() % aircraft.size()];
                if (k == OVERLAY_UNKNOWN) {
                    c.msg[0] = 20 << 3;
                } else {
                    // The top five bits hold the format: 0x8D is 10001 101, format 17, while 20 <<
                    // 3 above is format 20.
                    c.msg[0] = 0x8D;
                    c.msg[1] = static_cast<uint8_t>(a >> 16);
                    c.msg[2] = static_cast<uint8_t>(a >> 8);
                    c.msg[3] = static_cast<uint8_t>(a);
                }
                if (k == KNOWN_CLEAN || k == ONE_ERROR_DF17) {
                    // The syndrome is the computed parity combined with the received one by
                    // exclusive or. Removing the received bytes leaves the parity to store, after
                    // which the syndrome is 0.
                    uint32_t parity = compute_syndrome(c.msg, 14) ^
                                      ((c.msg[11] << 16) | (c.msg[12] << 8) | c.msg[13]);
                    c.msg[11] = static_cast<uint8_t>(parity >> 16);
                    c.msg[12] = static_cast<uint8_t>(parity >> 8);
                    c.msg[13] = static_cast<uint8_t>(parity);
                }
                if (k == ONE_ERROR_DF17) {
                    // Picks bit 5 to 111, sparing the five format bits so that the message remains
                    // format 17. Bit 13 flips 0x04 in byte 1.
                    uint32_t bit = 5 + rng() % 107;
                    c.msg[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                }
                // Computed last, so that it reflects the parity and the flipped bit.
                c.syndrome = compute_syndrome(c.msg, 14);
            }
        }
        p.decode_tasks = slices;
    }
    ~fixture()
    {
        free(p.whitelist_address);
        free(p.whitelist_age);
        free(p.whitelist_confidence);
        // Not allocated by the fixture; it starts as null, which free accepts.
        free(p.message_queue);
    }
    void run()
    {
        // Set again before each pass, so that every pass starts with all 400 candidates per slice.
        for (auto &s : slices)
            s.candidate_count = PER_SLICE;
        decode_task(&p);
        // Keep every aircraft whitelisted across runs.
        for (uint32_t i = 0; i < WHITELIST_SLOTS; i++)
            p.whitelist_age[i] = 0;
    }
};

void run_case(benchmark::State &state, kind k, uint32_t fec)
{
    // Built outside the timed loop, so the setup is not measured.
    fixture f(k, fec);
    for (auto _ : state)
        f.run();
    // Ten slices of 400 make 4000 candidates per pass; the 10.0 has to follow PARSER_SLICES.
    state.counters["ns_per_candidate"] = benchmark::Counter(
        10.0 * PER_SLICE, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}

void BM_known_aircraft_syndrome0(benchmark::State &s) { run_case(s, KNOWN_CLEAN, 1); }
void BM_reject_overlay_unknown(benchmark::State &s) { run_case(s, OVERLAY_UNKNOWN, 1); }
// This case and the two correction attempts decode identical candidates, since the seed and kind
// are the same; their differences show what the fec setting costs.
void BM_reject_df17_fec0(benchmark::State &s) { run_case(s, NOISE_DF17, 0); }
void BM_correction_attempt_fec1(benchmark::State &s) { run_case(s, NOISE_DF17, 1); }
void BM_correction_attempt_fec2(benchmark::State &s) { run_case(s, NOISE_DF17, 2); }
void BM_correction_one_error_fec1(benchmark::State &s) { run_case(s, ONE_ERROR_DF17, 1); }

} // namespace

BENCHMARK(BM_known_aircraft_syndrome0);
BENCHMARK(BM_reject_overlay_unknown);
BENCHMARK(BM_reject_df17_fec0);
BENCHMARK(BM_correction_attempt_fec1);
BENCHMARK(BM_correction_attempt_fec2);
BENCHMARK(BM_correction_one_error_fec1);
BENCHMARK_MAIN();
