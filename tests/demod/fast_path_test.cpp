// The pipeline as it runs (kernel variant of this CPU, the worker pool,
// every shortcut of the search) against the scalar reference stages run one
// after the other: the same messages, bytes, address, level, noise,
// timestamp and order, for each setting that changes what is searched or
// delivered.
#include "adsb_parser.h"
#include "demod_internal.h"
#include "whole_blocks.h"
#include "validate.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct message {
    std::vector<uint8_t> bytes;
    uint32_t address;
    float level, noise;
    uint64_t timestamp;
    bool operator==(const message &o) const
    {
        return bytes == o.bytes && address == o.address && level == o.level &&
               noise == o.noise && timestamp == o.timestamp;
    }
};

void collect(const uint8_t *msg, int len, uint32_t address, float level, float noise,
             uint64_t ts, void *user)
{
    static_cast<std::vector<message> *>(user)->push_back(
        {std::vector<uint8_t>(msg, msg + len), address, level, noise, ts});
}

enum class filter { fixed, fractional, wandering };

struct setting {
    const char *name;
    uint8_t fec;
    uint8_t pf;
    filter kind;
    uint8_t dx, verbatim, npf;
    // The search without whitelist snapshots: it drops by the decoder's
    // own test, and the decoder validates every record.
    bool unscreened = false;
};

// Integer filter of block b: error diffusion of pf + 0.5 for a fractional
// setting, a walk across the shift steps as a CPU target makes it.
uint8_t filter_of(const setting &s, uint32_t b)
{
    static const uint8_t walk[] = {4, 9, 17, 31, 33, 60, 12, 8, 7, 16, 15, 2, 40, 5};
    switch (s.kind) {
    case filter::fractional: return static_cast<uint8_t>(s.pf + (b % 2));
    case filter::wandering: return walk[b % (sizeof walk)];
    default: return s.pf;
    }
}

// The drain at the end of a file: the last block searched, both left
// decoded, with a rotation between.
void drain(adsb_parser *p, bool reference)
{
    for (uint32_t k = 0; k < PARSER_SLICES; k++) {
        if (reference)
            fetch_task_reference(&p->fetch_tasks[k]);
        else
            fetch_task_process(&p->fetch_tasks[k]);
    }
    decode_task(p);
    adsb_parser_rotate(p);
    decode_task(p);
}

// Blocks of this many samples.
constexpr uint32_t n = 65536;

// A random scene rendered at rate, whole blocks of n samples.
std::vector<uint16_t> scene_samples(uint32_t rate, uint32_t seed, uint32_t aircraft,
                                    double duration, double replies_per_second)
{
    synth_scene_config sc = synth_default_scene(rate);
    sc.seed = seed;
    sc.aircraft = aircraft;
    sc.duration = duration;
    sc.replies_per_second = replies_per_second;
    synth_reply *reps = nullptr;
    size_t count = synth_random_scene(&sc, &reps);
    synth_config cfg = synth_default_config(sc.samplerate);
    cfg.noise_rms = sc.noise_rms;
    cfg.seed = sc.seed;
    std::vector<uint16_t> all(static_cast<size_t>(sc.duration * sc.samplerate) / n * n);
    synth_render(&cfg, reps, count, 0, all.data(), all.size());
    free(reps);
    return all;
}

// A parser of the setting at rate r, with four workers, delivering into out.
adsb_parser *parser_for(uint32_t r, const setting &s, std::vector<message> *out)
{
    return adsb_parser_create(static_cast<uint8_t>(r), 60, s.verbatim, s.fec, filter_of(s, 0),
                              s.npf, 5, s.dx, 4, 0xFF000000u, collect, out);
}

std::vector<message> decode(uint32_t r, const setting &s, const std::vector<uint16_t> &all,
                             uint32_t n, bool reference, bool drain_midway = false)
{
    std::vector<message> out;
    adsb_parser *p = parser_for(r, s, &out);
    whitelist_snapshot *snaps[2] = {p->snapshot_search, p->snapshot_next};
    if (s.unscreened)
        p->snapshot_search = p->snapshot_next = nullptr;
    std::vector<uint16_t> silence(n, 2048);
    uint32_t blocks = static_cast<uint32_t>(all.size() / n);
    for (uint32_t b = 0; b < blocks + 2; b++) {
        adsb_parser_set_preamble_filter(p, filter_of(s, b), s.npf);
        const uint16_t *block = b < blocks ? all.data() + size_t{b} * n : silence.data();
        if (reference)
            adsb_parser_process_reference(p, block, n);
        else
            adsb_parser_process(p, block, n);
        if (drain_midway && b == blocks / 2)
            drain(p, reference);
    }
    p->snapshot_search = snaps[0];
    p->snapshot_next = snaps[1];
    adsb_parser_delete(p);
    return out;
}

// A file as file input decodes it with the reference stages: its blocks,
// then the drain.
std::vector<message> decode_file_reference(uint32_t r, const setting &s,
                                           const std::vector<uint16_t> &all)
{
    std::vector<message> out;
    adsb_parser *p = parser_for(r, s, &out);
    for (size_t at = 0; at < all.size(); at += n)
        adsb_parser_process_reference(p, all.data() + at, n);
    drain(p, true);
    adsb_parser_delete(p);
    return out;
}

// The same file in whole blocks, in calls of 1, 2 and 3 blocks, so that
// histories and snapshots cross from call to call; or in one call whose
// decoder pauses after every third block, so that the threads that go on
// searching run out of sets of their own and share the spare.
std::vector<message> decode_file_whole(uint32_t r, const setting &s,
                                       const std::vector<uint16_t> &all,
                                       std::vector<uint64_t> *ends, bool pauses)
{
    std::vector<message> out;
    adsb_parser *p = parser_for(r, s, &out);
    struct noted {
        std::vector<uint64_t> *ends;
        bool pauses;
    } noting = {ends, pauses};
    auto note = [](uint64_t end, void *user) {
        noted *d = static_cast<noted *>(user);
        d->ends->push_back(end);
        if (d->pauses && d->ends->size() % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    };
    const uint32_t blocks = static_cast<uint32_t>(all.size() / n);
    for (uint32_t b = 0, c = 1; b < blocks; b += c, c = c % 3 + 1) {
        if (pauses)
            c = blocks;
        uint32_t take = c < blocks - b ? c : blocks - b;
        adsb_parser_process_blocks(p, all.data() + size_t{b} * n, take, n, note, &noting);
    }
    // Past the last block, as after the drain.
    EXPECT_EQ(p->decode_block_start, uint64_t{blocks} * n);
    EXPECT_EQ(p->rectify_block_start, uint64_t{blocks} * n);
    adsb_parser_delete(p);
    return out;
}

// The same messages in the same order; r and name tell the case on failure.
void expect_same(const std::vector<message> &got, const std::vector<message> &ref, uint32_t r,
                 const char *name)
{
    ASSERT_EQ(got.size(), ref.size()) << "r" << r << " " << name;
    for (size_t i = 0; i < ref.size(); i++)
        ASSERT_TRUE(got[i] == ref[i]) << "r" << r << " " << name << " message " << i;
}

} // namespace

TEST(WholeBlocksThreads, WholeBlocksGiveTheMessagesOfTheReferenceStagesAndTheDrain)
{
    const setting settings[] = {
        {"default", 1, 4, filter::fixed, 0, 0, 0},
        {"-f 0 -e 10", 0, 10, filter::fixed, 0, 0, 0},
        {"-e 60 -f 2", 2, 60, filter::fixed, 0, 0, 0},
        {"-x -n -P 3 -e 10", 1, 10, filter::fixed, 1, 1, 3},
    };
    for (uint32_t r : {6u, 10u, 12u}) {
        const std::vector<uint16_t> all = scene_samples(r * 2000000u, 200 + r, 60, 0.12, 120);
        for (const setting &s : settings) {
            std::vector<message> ref = decode_file_reference(r, s, all);
            EXPECT_GT(ref.size(), 100u) << "r" << r << " " << s.name;
            // The pauses need threads, not settings: the default one takes them.
            for (bool pauses : {false, true}) {
                if (pauses && &s != &settings[0])
                    continue;
                std::vector<uint64_t> ends;
                std::vector<message> whole = decode_file_whole(r, s, all, &ends, pauses);
                expect_same(whole, ref, r, s.name);
                // One call of the hook per block, in order, with the clock past it.
                ASSERT_EQ(ends.size(), all.size() / n);
                for (size_t b = 0; b < ends.size(); b++)
                    ASSERT_EQ(ends[b], (b + 1) * n)
                        << "r" << r << " " << s.name << " block " << b << " pauses " << pauses;
            }
        }
    }
}

TEST(FastPath, SameMessagesAsTheReferenceStagesForEverySetting)
{
    const setting settings[] = {
        {"default", 1, 4, filter::fixed, 0, 0, 0},
        {"-f 0", 0, 4, filter::fixed, 0, 0, 0},
        {"-f 2", 2, 4, filter::fixed, 0, 0, 0},
        {"-e 10", 1, 10, filter::fixed, 0, 0, 0},
        {"-e 60", 1, 60, filter::fixed, 0, 0, 0},
        {"-e 60 -f 2", 2, 60, filter::fixed, 0, 0, 0},
        {"-e 7.5", 1, 7, filter::fractional, 0, 0, 0},
        {"-e 15.5", 1, 15, filter::fractional, 0, 0, 0},
        {"-C", 1, 4, filter::wandering, 0, 0, 0},
        {"-x", 1, 4, filter::fixed, 1, 0, 0},
        {"-x -e 60", 1, 60, filter::fixed, 1, 0, 0},
        {"-n", 1, 4, filter::fixed, 0, 1, 0},
        {"-n -f 2", 2, 10, filter::fixed, 0, 1, 0},
        {"-P 3 -e 10", 1, 10, filter::fixed, 0, 0, 3},
        {"-P 5 -e 60", 1, 60, filter::fixed, 0, 0, 5},
        {"unscreened", 1, 4, filter::fixed, 0, 0, 0, true},
        {"unscreened -e 60 -f 2", 2, 60, filter::fixed, 0, 0, 0, true},
    };
    for (uint32_t r : {6u, 10u, 12u}) {
        const std::vector<uint16_t> all = scene_samples(r * 2000000u, 100 + r, 60, 0.12, 120);
        for (const setting &s : settings) {
            std::vector<message> fast = decode(r, s, all, n, false);
            std::vector<message> ref = decode(r, s, all, n, true);
            EXPECT_GT(ref.size(), 100u) << "r" << r << " " << s.name;
            expect_same(fast, ref, r, s.name);
        }
    }
}

TEST(FastPath, BlocksAfterADrainGiveTheReferenceMessages)
{
    // A second file after the first one's drain: the buffers have rotated
    // once more than the blocks, and what the rectifier prepared for the
    // search no longer belongs to the buffer searched next.
    const std::vector<uint16_t> all = scene_samples(24000000, 7, 40, 0.06, 200);
    const setting s = {"default", 1, 4, filter::fixed, 0, 0, 0};
    std::vector<message> fast = decode(12, s, all, n, false, true);
    std::vector<message> ref = decode(12, s, all, n, true, true);
    EXPECT_GT(ref.size(), 50u);
    expect_same(fast, ref, 12, "after a drain");
}

namespace {

// A slice's records, with room of its own.
struct slice_copy {
    fetch_task task;
    std::vector<candidate> cands;
    std::vector<uint32_t> checks, misses;
    explicit slice_copy(const fetch_task &t)
        : task(t), cands(t.slice_len + 1), checks(t.slice_len + 1), misses(t.slice_len + 1)
    {
        task.candidates = cands.data();
        task.checks = checks.data();
        task.miss_address = misses.data();
        task.candidate_count = 0;
        task.check_count = 0;
    }
};

bool same_record(const candidate &a, const candidate &b)
{
    return memcmp(a.msg, b.msg, sizeof a.msg) == 0 && a.syndrome == b.syndrome &&
           a.position == b.position && a.envelope == b.envelope;
}

} // namespace

TEST(FastPath, RecordsLeftUnbuiltBuildAsTheSearchWouldWriteThem)
{
    // Mid-scene, with addresses in the whitelist: the screened search leaves
    // the noise it rejects on its address alone with a position only. Built
    // from the envelope, each such record is the one the plain search
    // writes; a slice searched again before it is decoded builds them too.
    const std::vector<uint16_t> all = scene_samples(24000000, 11, 40, 0.04, 200);
    std::vector<message> out;
    adsb_parser *p = adsb_parser_create(12, 60, 0, 1, 60, 0, 5, 0, 4, 0xFF000000u, collect, &out);
    const uint32_t blocks = static_cast<uint32_t>(all.size() / n);
    for (uint32_t b = 0; b + 1 < blocks; b++)
        adsb_parser_process(p, all.data() + size_t{b} * n, n);
    ASSERT_FALSE(out.empty());
    const demod_kernels *k = demod_active_kernels();
    uint32_t unbuilt = 0;
    for (uint32_t s = 0; s < PARSER_SLICES; s++) {
        fetch_task &task = p->fetch_tasks[s];
        slice_copy plain(task), again(task);
        fetch_task_with(&plain.task, k);
        ASSERT_EQ(task.candidate_count, 0u);
        fetch_task_process(&task);
        ASSERT_TRUE(task.screened);
        uint32_t j = 0;
        for (uint32_t i = 0; i < task.candidate_count; i++) {
            candidate c = task.candidates[i];
            while (j < plain.task.candidate_count && plain.cands[j].position < c.position)
                j++;
            ASSERT_LT(j, plain.task.candidate_count);
            if (c.measured_len != CANDIDATE_UNBUILT)
                continue;
            unbuilt++;
            candidate_build(&c, p->envelope_scan, 12);
            ASSERT_TRUE(same_record(c, plain.cands[j])) << "slice " << s << " record " << i;
        }
        // Searched twice: the records are those of the plain search twice,
        // screened after it.
        fetch_task_with(&again.task, k);
        fetch_task_with(&again.task, k);
        fetch_drop_rejected(&again.task);
        fetch_task_process(&task);
        ASSERT_EQ(task.candidate_count, again.task.candidate_count) << "slice " << s;
        ASSERT_EQ(task.check_count, again.task.check_count) << "slice " << s;
        for (uint32_t i = 0; i < task.candidate_count; i++)
            ASSERT_TRUE(same_record(task.candidates[i], again.cands[i]))
                << "slice " << s << " record " << i;
        task.candidate_count = 0;
        task.check_count = 0;
    }
    EXPECT_GT(unbuilt, 1000u);
    adsb_parser_delete(p);
}
