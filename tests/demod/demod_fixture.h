// Hand-built parser records for the demodulator's kernel tests, and a way to
// turn synthesised samples into an envelope.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "adsb_parser.h"
#include "demod_internal.h"
#include "kernels.h"
#include "parity.h"

// Every kernel variant this CPU can run.
inline std::vector<const demod_kernels *> runnable_kernels()
{
    std::vector<const demod_kernels *> v{&demod_kernels_base};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        v.push_back(&demod_kernels_avx2);
#endif
#if defined(__aarch64__) || defined(__arm__)
    if (demod_cpu_has_neon())
        v.push_back(&demod_kernels_neon);
#endif
    return v;
}

// A parser record with its block buffers for n samples, no pool.
struct bench_parser {
    adsb_parser p{};
    std::vector<int32_t> centered, power;
    std::vector<uint32_t> env[3];
    std::vector<candidate> cands;
    std::vector<uint32_t> decisions;
    std::vector<uint32_t> screen;
    fetch_task task{};

    bench_parser(uint32_t r, uint32_t n, uint8_t pf = 4, uint8_t npf = 0, uint32_t fec = 1,
                 uint32_t ignore = 0xFF000000u)
    {
        parity_tables_build(0);
        p.samples_per_chip = r;
        p.block_samples = n;
        p.lpf = r == 6 ? lpf_12msps : r == 10 ? lpf_20msps : lpf_24msps;
        p.bpf = r == 6 ? bpf_12msps : r == 10 ? bpf_20msps : bpf_24msps;
        p.df_accept_mask = (~ignore & DF_ACCEPT_BASE) | (fec ? DF17_NEIGHBOURS : 0u);
        p.df_ignore_mask = ignore | DF_INVALID;
        adsb_parser_set_preamble_filter(&p, pf, npf);
        centered.assign(n + 16, 0);
        power.assign(n + 16, 0);
        for (auto &e : env)
            e.assign(240 * r + n + ENVELOPE_PAD, 0);
        p.centered = centered.data();
        p.power = power.data();
        p.envelope_scan = env[0].data();
        p.envelope_fill = env[1].data();
        p.envelope_decode = env[2].data();
        cands.resize(n + 1);
        task.parser = &p;
        task.slice_start = 0;
        task.slice_len = n;
        task.candidates = cands.data();
        decisions.assign(fetch_decision_words(n, r), 0);
        task.decisions = decisions.data();
        screen.assign(n / 32 + 2, 0);
        p.screen_fill = screen.data();
    }
    uint32_t history() const { return 240 * p.samples_per_chip; }
    // Envelope of the block just rectified, without its history.
    std::vector<uint32_t> fill_block() const
    {
        const uint32_t *f = p.envelope_fill + history();
        return std::vector<uint32_t>(f, f + p.block_samples);
    }
    // The newest 16 centered and power values, carried into the next block.
    std::vector<int32_t> carried() const
    {
        uint32_t n = p.block_samples;
        std::vector<int32_t> v(centered.begin() + n, centered.begin() + n + 16);
        v.insert(v.end(), power.begin() + n, power.begin() + n + 16);
        return v;
    }
    // The rectifier's buffer rotation reduced to what it reads next time.
    void rotate()
    {
        uint32_t *s = p.envelope_scan;
        p.envelope_scan = p.envelope_fill;
        p.envelope_fill = p.envelope_decode;
        p.envelope_decode = s;
    }
    std::vector<candidate> found() const
    {
        return std::vector<candidate>(cands.begin(), cands.begin() + task.candidate_count);
    }
};

// Same record, each pointing into its own envelope buffer at its position.
inline bool same_candidate(const candidate &a, const uint32_t *a_env, const candidate &b,
                           const uint32_t *b_env)
{
    uint32_t df = a.msg[0] >> 3u;
    uint32_t len = (df >= 16 || df == 1) ? 14 : 7;
    return a.position == b.position && a.envelope == a_env + a.position &&
           b.envelope == b_env + b.position && a.syndrome == b.syndrome &&
           memcmp(a.msg, b.msg, len) == 0;
}
