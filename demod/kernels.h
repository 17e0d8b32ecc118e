// Hot loops of the demodulator, built once per instruction set and chosen
// at run time (AVX2 or NEON where the CPU has it, else the baseline build).
//
// Every variant gives exactly the values of the scalar rules (the reference
// functions of demod_internal.h), and the measurement's sums those of
// signal_sums_reference (delivery.h).
#pragma once

#include <cstdint>

// Positions per screen call.
inline constexpr uint32_t SCREEN_RUN = 1024;

// Words per group of 32 rows of bit decisions at r: the 2r phases rounded
// up to whole groups of eight lanes.
constexpr uint32_t decision_stride(uint32_t r)
{
    return (2 * r + 7) / 8 * 8;
}

struct demod_kernels {
    const char *name;
    // The rectifier's three passes for r = 6, 10, 12 (index 0, 1, 2), with
    // the taps of that rate (bpf is that rate's band-pass table):
    // centered[16 + i] = samples[i] - 2048 (wrapping), power[16 + i] from
    // centered[i .. i + 6], envelope[i] from power[i .. i + 3] (unsigned sum,
    // logical shift). Of centered and power, only the newest 16 (from n on)
    // need be written: a variant may read the samples instead, and keep
    // power in registers.
    void (*rectify[3])(const uint16_t *samples, int32_t *centered, int32_t *power,
                       uint32_t *envelope, uint32_t n, const int32_t *bpf, uint32_t bpf_shift,
                       uint32_t power_shift, uint32_t envelope_shift);
    // Preamble screen of count <= SCREEN_RUN positions from e: bit i % 32
    // of bits[i / 32] is set when position i passes q < pf * m, or (df17
    // set) reads DF 17; with df17 set, only where bit DF of accept is set
    // as well. Bits past count are clear. Index 0, 1, 2 for r = 6, 10, 12.
    void (*screen[3])(const uint32_t *e, uint32_t count, uint32_t pf, uint32_t df17,
                      uint32_t accept, uint32_t *bits);
    // Bit decisions of rows rows of 2r half-bit starts from e, by phase:
    // for row i and phase j < 2r, bit 31 - i % 32 of
    // words[i / 32 * decision_stride(r) + j] is e[2ri + j + r] < e[2ri + j]
    // (unsigned). Bits of rows past the last are 0; words from 2r to the
    // stride of a group hold no meaning (a variant need not write them).
    // Reads e below 2r(rows - 1) + decision_stride(r) + r.
    // Bit k of the message at a position whose bit 0 starts at row i, phase
    // j, is then bit i + k of phase j: the message bits lie side by side.
    void (*decide_bits[3])(const uint32_t *e, uint32_t rows, uint32_t *words);
    // Sums of the signal measurement over bits message bits from e, the
    // first half of bit 0: pulse of max(e[2rk], e[2rk + r]), quiet of the
    // min, k < bits (unsigned, exact in 64 bits).
    void (*signal_sums[3])(const uint32_t *e, uint32_t bits, uint64_t *pulse, uint64_t *quiet);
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
