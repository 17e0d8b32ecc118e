// Hot loops of the demodulator, built once per instruction set and chosen
// at run time (AVX2 or NEON where the CPU has it, else the baseline build).
//
// Every variant gives exactly the values of the scalar rules in
// rectify_reference.cpp and search_reference.cpp.
#pragma once

#include <cstdint>

// Positions per screen call and lanes per bit-extraction call.
inline constexpr uint32_t SCREEN_RUN = 1024;
inline constexpr uint32_t EXTRACT_LANES = 8;
// Lanes per call of the extraction from bit decisions.
inline constexpr uint32_t DECIDED_LANES = 32;

struct demod_kernels {
    const char *name;
    // The rectifier's three passes for r = 6, 10, 12 (index 0, 1, 2), with
    // the taps of that rate (bpf is that rate's band-pass table):
    // centered[16 + i] = samples[i] - 2048 (wrapping), power[16 + i] from
    // centered[i .. i + 6], envelope[i] from power[i .. i + 3] (unsigned sum,
    // logical shift).
    void (*rectify[3])(const uint16_t *samples, int32_t *centered, int32_t *power,
                       uint32_t *envelope, uint32_t n, const int32_t *bpf, uint32_t bpf_shift,
                       uint32_t power_shift, uint32_t envelope_shift);
    // Preamble screen of count <= SCREEN_RUN positions from e: bit i % 32
    // of bits[i / 32] is set when position i passes q < pf * m, or (df17
    // set) reads DF 17; bits past count are clear. Index 0, 1, 2 for
    // r = 6, 10, 12.
    void (*screen[3])(const uint32_t *e, uint32_t count, uint32_t pf, uint32_t df17,
                      uint32_t *bits);
    // Message bytes of EXTRACT_LANES consecutive positions from e:
    // bytes[b][j] = byte b of the message at position j.
    void (*extract[3])(const uint32_t *e, uint32_t (*bytes)[EXTRACT_LANES]);
    // Bit decisions of count consecutive half-bit starts from e:
    // d[t] = e[t + r] < e[t] (unsigned), 0 or 1.
    void (*decide[3])(const uint32_t *e, uint32_t count, uint8_t *d);
    // Message bytes of DECIDED_LANES consecutive positions from their
    // decisions: bit k of the message at position j is d[j + 2rk], so
    // d = decisions from the first half of bit 0 of position 0 on, and
    // records[j] = bytes 0 to 13 of the message at position j, then two 0.
    void (*extract_decided[3])(const uint8_t *d, uint8_t (*records)[16]);
};

extern const demod_kernels demod_kernels_base;
#if defined(__x86_64__)
extern const demod_kernels demod_kernels_avx2;
#endif
#if defined(__aarch64__) || defined(__arm__)
extern const demod_kernels demod_kernels_neon;
// Whether this CPU runs the NEON variant (always on AArch64).
bool demod_cpu_has_neon();
#endif

// The best variant this CPU runs.
const demod_kernels *demod_kernels_select();

// Index of r in the per-rate arrays; asserts r is 6, 10 or 12.
uint32_t demod_rate_index(uint32_t r);
