/*
 * Runs hand-built Mode S messages through validate_candidate and checks what is queued, with which
 * weight, and what happens to the whitelist. make_message gives a message valid parity, with_flips
 * damages it, and harness.run computes the syndrome, validates the candidate and takes growth of
 * the queue as acceptance. A harness keeps its parser between runs, so whitelist confidence builds
 * up from one message to the next unless a test makes a new harness. The parity tables have to
 * exist before a message is built, which the suite setup sees to. The last two tests compare the
 * cheaper forecasts, validate_may_deliver and validate_screen, with what full validation then
 * does.
 */
#include "validate.h"
#include "validate_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adsb_parser.h"
#include "parity.h"
#include "test_parser.h"
#include "whitelist.h"
#include "whitelist_snapshot.h"

namespace {

constexpr uint32_t AIRCRAFT = 0x4840D6;

// A message of format df with address (in the clear for DF 11/17/18/19,
// otherwise overlaid on the parity) and parity overlay xor for DF 11 codes.
std::vector<uint8_t> make_message(uint32_t df, uint32_t address, uint32_t overlay = 0)
{
    // The buffer is 14 bytes even for a short format, because run copies 14 bytes into the
    // candidate; bytes 7 to 13 of a short message stay zero.
    std::vector<uint8_t> m(14, 0);
    uint32_t n = df < 16 ? 7 : 14;
    // The format fills the top five bits and 5 the low three: DF 17 gives 17 << 3 | 5 = 0x8D.
    m[0] = static_cast<uint8_t>(df << 3 | 5);
    bool plain = (DF_PLAIN_PARITY >> df) & 1;
    if (plain) {
        m[1] = static_cast<uint8_t>(address >> 16);
        m[2] = static_cast<uint8_t>(address >> 8);
        m[3] = static_cast<uint8_t>(address);
    } else {
        // Overlay formats carry no address in the clear, so these bytes are mere filler. The
        // address replaces the overlay argument and ends up in the parity field.
        m[1] = 0x20, m[2] = 0x17, m[3] = 0x3C;
        overlay = address;
    }
    // Payload filler for long messages, bytes 4 to 10. With n = 7 the bound is 4 and the loop does
    // nothing, since the parity follows byte 3 directly.
    for (uint32_t i = 4; i < n - 3; i++)
        m[i] = static_cast<uint8_t>(0x5A + 37 * i);
    // Has to be computed while the last three bytes are still zero: the syndrome is then the
    // parity that brings the whole message to 0. Xoring the overlay in leaves exactly the overlay
    // as the syndrome, so DF 4 for AIRCRAFT yields 0x4840D6.
    uint32_t parity = compute_syndrome(m.data(), static_cast<int>(n)) ^ overlay;
    m[n - 3] = static_cast<uint8_t>(parity >> 16);
    m[n - 2] = static_cast<uint8_t>(parity >> 8);
    m[n - 1] = static_cast<uint8_t>(parity);
    return m;
}

// The syndrome the bit extraction gives: 56-bit below DF 16, DF 1 included.
uint32_t extracted_syndrome(const uint8_t *m)
{
    // The length follows the format as received, even if damaged. A DF 17 with bit 0 flipped reads
    // as DF 1, so its syndrome covers just 7 bytes of a 14-byte message, and the validator has to
    // cope with that.
    return compute_syndrome(m, (m[0] >> 3) < 16 ? 7 : 14);
}

// When queued is false the other fields are zero or empty and mean nothing.
struct result {
    bool queued;
    uint32_t address, weight, len;
    std::vector<uint8_t> bytes;
};

// Defaults describe a parser that repairs one bit, ignores DF 24 to 31 and has an empty whitelist.
// The threshold is in the user's units, while known is a raw confidence: threshold 5 is met by
// known = 140 but not by 112.
struct settings_case {
    uint32_t fec = 1, dx = 0, npf = 0, verbatim = 0, threshold = 5;
    uint32_t ignore = 0xFF000000u;
    // Whitelist confidence of AIRCRAFT before the candidate; 0: absent.
    uint32_t known = 0;
};

struct harness {
    test_parser t;
    // Room for 240 chips at 12 samples each, all silent. Every candidate points here, so a test
    // shapes the preamble by writing to index chip * 12.
    std::vector<uint32_t> envelope = std::vector<uint32_t>(240 * 12, 0);
    int32_t slot = WHITELIST_NONE;

    explicit harness(const settings_case &s) : t(12, s.threshold)
    {
        t.p.fec_bits = s.fec;
        t.p.dx_mode = s.dx;
        t.p.non_crc_preamble_filter = s.npf;
        t.p.verbatim = s.verbatim;
        t.p.df_ignore_mask = s.ignore | DF_INVALID;
        if (s.known) {
            slot = whitelist_insert(&t.p, AIRCRAFT);
            // Sets the slot directly instead of feeding messages. Age 33 is a marker: it stays 33
            // if an acceptance leaves the slot alone and becomes 0 if the slot is confirmed.
            t.p.whitelist_confidence[slot] = s.known;
            t.p.whitelist_age[slot] = 33;
        }
    }
    // Validates m as a candidate; the queued message if any.
    result run(const std::vector<uint8_t> &m, uint32_t position = 500)
    {
        candidate c{};
        memcpy(c.msg, m.data(), 14);
        c.syndrome = extracted_syndrome(c.msg);
        c.position = position;
        c.envelope = envelope.data();
        // The verdict is read from the queue, not from the callback: validate_candidate returns
        // nothing that is used here, and a longer queue means the message was accepted.
        int32_t before = t.p.queue_count;
        validate_candidate(&t.p, &c);
        if (t.p.queue_count == before)
            return {false, 0, 0, 0, {}};
        const decoded_message &d = t.p.message_queue[t.p.queue_count - 1];
        // Copies the bytes out, because d refers to a queue entry that later runs may overwrite.
        return {true, d.address, d.weight, d.len, std::vector<uint8_t>(d.msg, d.msg + d.len)};
    }
};

class Validate : public ::testing::Test {
protected:
    // Level 2 builds the single-error and the pair tables, so the same build serves the cases with
    // fec 0, 1 and 2.
    static void SetUpTestSuite() { parity_tables_build(2); }
};

// Bit 0 is the top bit of byte 0, in transmission order. Bit 60 is byte 7, mask 0x80 >> 4 = 0x08.
// Naming the same bit twice cancels out, and at() throws for a bit past the end.
std::vector<uint8_t> with_flips(std::vector<uint8_t> m, std::initializer_list<int> bits)
{
    for (int k : bits)
        m.at(static_cast<size_t>(k / 8)) ^= static_cast<uint8_t>(0x80 >> (k % 8));
    return m;
}

std::vector<uint8_t> first(const std::vector<uint8_t> &m, uint32_t n)
{
    return std::vector<uint8_t>(m.begin(), m.begin() + n);
}

TEST_F(Validate, CaseTable)
{
    const auto df17 = make_message(17, AIRCRAFT);
    const auto df11 = make_message(11, AIRCRAFT);
    const auto df20 = make_message(20, AIRCRAFT);
    const auto df4 = make_message(4, AIRCRAFT);
    settings_case known;
    known.known = 224;
    settings_case fec0 = known;
    fec0.fec = 0;
    settings_case fec2 = known;
    fec2.fec = 2;
    // Threshold 1 is 28 in weight units, so the first clean message, 56 for DF 11 or 112 for DF
    // 17, already confirms its sender.
    settings_case t1;
    t1.threshold = 1;

    struct {
        const char *name;
        settings_case s;
        std::vector<uint8_t> in;
        bool queued;
        // Expected weights: 112 for a clean DF 17; 56 for a clean DF 11 or a long message with one
        // repaired bit; 28 for a DF 11 with one repaired bit or a long message with two; 0 where
        // the whitelist alone vouches for the address.
        uint32_t address, weight;
        // Also fixes the expected length: 7 bytes for short formats, 14 for long ones. For
        // repaired messages these are the corrected bytes, except in the verbatim case.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"clean DF 17, known", known, df17, true, AIRCRAFT, 112, df17},
        {"clean DF 11, known", known, df11, true, AIRCRAFT, 56, first(df11, 7)},
        {"threshold 1: first DF 11 delivered", t1, df11, true, AIRCRAFT, 56, first(df11, 7)},
        {"threshold 1: first DF 17 delivered", t1, df17, true, AIRCRAFT, 112, df17},
        {"address 0 rejected", known, make_message(17, 0), false, 0, 0, {}},
        {"DF 11 address 0 rejected", t1, make_message(11, 0), false, 0, 0, {}},
        {"DF 11 code 0x4F, known", known, make_message(11, AIRCRAFT, 0x4F), true, AIRCRAFT, 0,
         first(make_message(11, AIRCRAFT, 0x4F), 7)},
        {"DF 11 code 0x50 goes to correction", known, make_message(11, AIRCRAFT, 0x50), false, 0,
         0, {}},
        {"DF 20 overlay, known", known, df20, true, AIRCRAFT, 0, df20},
        {"DF 4 overlay, known: 7 bytes", known, df4, true, AIRCRAFT, 0, first(df4, 7)},
        {"DF 20 overlay, unknown", settings_case{}, df20, false, 0, 0, {}},
        {"DF 20 overlay, below threshold", settings_case{.known = 112}, df20, false, 0, 0, {}},
        {"DF 24 not ignored: 14-byte overlay", settings_case{.ignore = 0, .known = 140},
         make_message(24, AIRCRAFT), true, AIRCRAFT, 0, make_message(24, AIRCRAFT)},
        {"DF 24 ignored", known, make_message(24, AIRCRAFT), false, 0, 0, {}},
        {"fec 0: one wrong bit rejected", fec0, with_flips(df17, {60}), false, 0, 0, {}},
        {"fec 0: clean accepted", fec0, df17, true, AIRCRAFT, 112, df17},
        {"fec 1: one wrong bit repaired", known, with_flips(df17, {60}), true, AIRCRAFT, 56, df17},
        {"fec 1: two wrong bits rejected", known, with_flips(df17, {60, 90}), false, 0, 0, {}},
        {"fec 2: two wrong bits repaired", fec2, with_flips(df17, {60, 90}), true, AIRCRAFT, 28,
         df17},
        {"DF 1 neighbour (bit 0)", known, with_flips(df17, {0}), true, AIRCRAFT, 56, df17},
        {"DF 16 neighbour (bit 4)", known, with_flips(df17, {4}), true, AIRCRAFT, 56, df17},
        {"DF 1 with a second error, fec 2", fec2, with_flips(df17, {0, 77}), true, AIRCRAFT, 28,
         df17},
        {"DF 11 one wrong bit repaired", known, with_flips(df11, {40}), true, AIRCRAFT, 28,
         first(df11, 7)},
        {"DF 18 one wrong bit repaired", known, with_flips(make_message(18, AIRCRAFT), {100}),
         true, AIRCRAFT, 56, make_message(18, AIRCRAFT)},
        {"DF 19 one wrong bit repaired", known, with_flips(make_message(19, AIRCRAFT), {70}),
         true, AIRCRAFT, 56, make_message(19, AIRCRAFT)},
        {"only one correction per candidate", t1,
         with_flips(make_message(11, AIRCRAFT, 0x04), {40}), false, 0, 0, {}},
        {"DF 19 read as DF 17 repaired", known, with_flips(make_message(19, AIRCRAFT), {3}), true,
         AIRCRAFT, 56, make_message(19, AIRCRAFT)},
        {"correction into an ignored format", settings_case{.ignore = 0xFF080000u, .known = 224},
         with_flips(make_message(19, AIRCRAFT), {3}), false, 0, 0, {}},
        {"corrected DF 18, ignored", settings_case{.ignore = 0xFF040000u, .known = 224},
         with_flips(make_message(18, AIRCRAFT), {100}), false, 0, 0, {}},
        {"verbatim: DF 1 handed on as received", settings_case{.verbatim = 1, .known = 224},
         with_flips(df17, {0}), true, AIRCRAFT, 56, with_flips(df17, {0})},
        {"DF 20 with a wrong bit is not corrected", known, with_flips(df20, {30}), false, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so confidence earned in one cannot let the next one
        // through.
        harness h(c.s);
        result r = h.run(c.in);
        ASSERT_EQ(r.queued, c.queued);
        if (!c.queued)
            continue;
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.weight, c.weight);
        EXPECT_EQ(r.len, c.bytes.size());
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

// The threshold is 5 * 28 = 140. The first clean DF 17 leaves 112 and is held back; the second
// makes 224 and is delivered. The aircraft is counted when its slot crosses the threshold, not
// when the slot is created.
TEST_F(Validate, ThresholdReachedOnSecondLongMessage)
{
    harness h(settings_case{});
    auto df17 = make_message(17, AIRCRAFT);
    EXPECT_FALSE(h.run(df17).queued);
    int32_t slot = whitelist_find(&h.t.p, AIRCRAFT);
    ASSERT_NE(slot, WHITELIST_NONE);
    EXPECT_EQ(h.t.p.whitelist_confidence[slot], 112u);
    EXPECT_EQ(h.t.p.aircraft_count, 0);
    EXPECT_TRUE(h.run(df17, 600).queued);
    EXPECT_EQ(h.t.p.whitelist_confidence[slot], 224u);
    EXPECT_EQ(h.t.p.aircraft_count, 1);
}

// Covers three ways to fail: address 0, more wrong bits than fec 1 can repair, and an overlaid
// address that is unknown. A slot left by any of them would let noise fill the table.
TEST_F(Validate, RejectionsCreateNoSlot)
{
    harness h(settings_case{});
    h.run(make_message(17, 0));
    h.run(with_flips(make_message(17, AIRCRAFT), {10, 20, 30}));
    h.run(make_message(20, AIRCRAFT));
    for (uint32_t i = 0; i < WHITELIST_SLOTS; i++)
        ASSERT_EQ(h.t.p.whitelist_address[i], 0u);
}

// An address that had to be looked up in the whitelist is no independent proof of the aircraft.
// Accepting such a message must neither refresh the slot's age nor add confidence, or chance
// matches could keep an entry alive.
TEST_F(Validate, WhitelistOnlyAcceptanceLeavesSlot)
{
    settings_case s;
    s.known = 224;
    for (const auto &m : {make_message(11, AIRCRAFT, 0x4F), make_message(20, AIRCRAFT)}) {
        harness h(s);
        ASSERT_TRUE(h.run(m).queued);
        EXPECT_EQ(h.t.p.whitelist_age[h.slot], 33u);
        EXPECT_EQ(h.t.p.whitelist_confidence[h.slot], 224u);
    }
}

TEST_F(Validate, NonCrcPreambleCheck)
{
    settings_case s;
    s.known = 224;
    s.npf = 3;
    harness h(s);
    const uint32_t r = 12;
    // The four preamble pulses. Only samples at whole multiples of 12 are set.
    for (uint32_t chip : {0u, 2u, 7u, 9u})
        h.envelope[chip * r] = 100;
    h.envelope[9 * r] = 50; // weakest pulse: m = 50, bound 150
    for (uint32_t chip : {5u, 6u, 12u, 13u, 14u})
        h.envelope[chip * r] = 25;
    // The six quiet chips sum to 5 * 25 + 24 = 149, just under the bound of npf times the weakest
    // pulse, 3 * 50 = 150.
    h.envelope[15 * r] = 24; // q = 149
    EXPECT_TRUE(h.run(make_message(20, AIRCRAFT)).queued);
    // One unit more makes the sum equal to the bound, which shows that the comparison is strict.
    h.envelope[15 * r] = 25; // q = 150: not below
    EXPECT_FALSE(h.run(make_message(20, AIRCRAFT), 700).queued);
    // Plain-parity formats are not subject to it.
    EXPECT_TRUE(h.run(make_message(17, AIRCRAFT), 900).queued);
}

TEST_F(Validate, DxMode)
{
    settings_case s;
    s.dx = 1;
    {
        // Unknown DF 11 with a code: inserted and confirmed with 28.
        harness h(s);
        // The code keeps the syndrome from being 0 and the address is unknown, so without DX mode
        // this would leave no slot. With it the address gains 28, still far below 140, hence
        // nothing is delivered yet.
        EXPECT_FALSE(h.run(make_message(11, AIRCRAFT, 0x33)).queued);
        int32_t slot = whitelist_find(&h.t.p, AIRCRAFT);
        ASSERT_NE(slot, WHITELIST_NONE);
        EXPECT_EQ(h.t.p.whitelist_confidence[slot], 28u);
    }
    {
        // A known aircraft below the threshold: overlay confirms with 7.
        s.known = 133;
        harness h(s);
        result r = h.run(make_message(20, AIRCRAFT));
        EXPECT_TRUE(r.queued);
        EXPECT_EQ(r.weight, 7u);
        // 133 + 7 = 140 meets the threshold exactly, so the message that completes the confidence
        // is itself delivered.
        EXPECT_EQ(h.t.p.whitelist_confidence[h.slot], 140u);
        EXPECT_EQ(h.t.p.whitelist_age[h.slot], 0u);
    }
}

// Every single error of a DF 17 is repaired with fec 1 and 2; with fec 2
// every pair whose damaged format is still correctable is repaired, and
// none is with fec 1.
TEST_F(Validate, DF17ErrorsAnywhere)
{
    const auto df17 = make_message(17, AIRCRAFT);
    for (uint32_t fec : {1u, 2u}) {
        settings_case s;
        s.known = 224;
        s.fec = fec;
        harness h(s);
        // Bits 0 to 4 turn DF 17 into DF 1, 25, 21, 19 and 16. All five have to come back as DF
        // 17, even 25, which the default mask ignores: that mask must not stop a repair that leads
        // out of an ignored format.
        for (int k = 0; k < 112; k++) {
            result r = h.run(with_flips(df17, {k}), 1000 + 100 * k);
            ASSERT_TRUE(r.queued) << "bit " << k;
            EXPECT_EQ(r.weight, 56u);
            EXPECT_EQ(r.bytes, df17);
        }
    }
    for (uint32_t fec : {1u, 2u}) {
        settings_case s;
        s.known = 224;
        s.fec = fec;
        harness h(s);
        int repaired = 0;
        for (int a = 0; a < 112; a++) {
            for (int b = a + 1; b < 112; b++) {
                auto m = with_flips(df17, {a, b});
                uint32_t df = m[0] >> 3;
                bool repairable = fec == 2 && ((DF_CORRECTABLE >> df) & 1) && df != 11;
                // Empties the queue before each of the 6216 pairs, so that entries do not pile up;
                // the whitelist is kept.
                h.t.p.queue_count = 0;
                result r = h.run(m);
                ASSERT_EQ(r.queued, repairable) << "bits " << a << ", " << b << " DF " << df;
                if (r.queued) {
                    EXPECT_EQ(r.weight, 28u);
                    EXPECT_EQ(r.bytes, df17);
                    repaired++;
                }
            }
        }
        // Pairs leaving the format field alone, one format bit, or bits 3+4 (DF 18).
        EXPECT_EQ(repaired, fec == 2 ? 107 * 106 / 2 + 5 * 107 + 1 : 0);
    }
}

// Single-bit interrogator codes from an unknown aircraft look like an error
// in the parity field and are accepted as a plain DF 11 after one repair.
TEST_F(Validate, SingleBitCodeFromUnknownAircraft)
{
    for (int bit = 0; bit < 7; bit++) {
        settings_case s;
        // A repaired DF 11 is worth 28, exactly what threshold 1 asks for, so a single message is
        // enough to be delivered.
        s.threshold = 1;
        harness h(s);
        result r = h.run(make_message(11, AIRCRAFT, 1u << bit));
        ASSERT_TRUE(r.queued) << "code " << (1 << bit);
        // 28 rather than 0 or 56 shows that the message went through the repair and was not taken
        // as a coded or a clean reply.
        EXPECT_EQ(r.weight, 28u);
        EXPECT_EQ(r.bytes, first(make_message(11, AIRCRAFT), 7));
    }
}

// A wrong bit whose single-error syndrome has its low 7 bits clear is
// repaired under an interrogator code, which the message keeps.
TEST_F(Validate, DF11CodeWithOneWrongBit)
{
    settings_case s;
    s.known = 224;
    const auto coded = make_message(11, AIRCRAFT, 0x23);
    std::vector<int> bits;
    // Bits 19 to 23 lie in the address, so the repair also has to restore the address before it is
    // looked up.
    for (int k = 19; k <= 23; k++)
        bits.push_back(k);
    // Bits 32 to 55 are the parity field, where bit k has the syndrome 1 << (55 - k). Bit 48 gives
    // 0x80, the last one clear of the low 7 bits; bit 49 would give 0x40 and mix with the code.
    for (int k = 32; k <= 48; k++)
        bits.push_back(k);
    for (int k : bits) {
        harness h(s);
        result r = h.run(with_flips(coded, {k}));
        ASSERT_TRUE(r.queued) << "bit " << k;
        // Weight 0, since the remaining code means that only the whitelist confirms the address.
        EXPECT_EQ(r.weight, 0u);
        EXPECT_EQ(r.address, AIRCRAFT);
        EXPECT_EQ(r.bytes, first(coded, 7));
        // The repair must take out the error's syndrome alone. What remains is the code 0x23, not
        // 0.
        EXPECT_EQ(compute_syndrome(r.bytes.data(), 7), 0x23u);
    }
    // Elsewhere in the message the code hides the error.
    harness h(s);
    EXPECT_FALSE(h.run(with_flips(coded, {10})).queued);
}

} // namespace

namespace {

// Random candidates, many of them real messages with a few wrong bits, under
// every combination of settings: whatever is accepted must be a message whose
// parity holds for its address, in a format that is not ignored.
TEST_F(Validate, RandomCandidatesOnlyYieldConsistentMessages)
{
    // A fixed seed makes each run see the same candidates, so a failure can be repeated.
    std::mt19937 rng(4090);
    const uint32_t dfs[] = {0, 1, 4, 5, 11, 16, 17, 18, 19, 20, 21, 24, 25};
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 8; i++)
        addresses.push_back(1 + rng() % 0xFFFFFF);
    int plain = 0, overlay = 0;
    for (uint32_t fec = 0; fec < 3; fec++) {
        for (uint32_t dx = 0; dx < 2; dx++) {
            settings_case s;
            s.fec = fec;
            s.dx = dx;
            s.threshold = 1;
            // In DX runs only DF 24 is ignored by choice, which lets DF 25 through to the overlay
            // path; the other runs ignore 24 to 31.
            s.ignore = dx ? 0x01000000u : 0xFF000000u;
            // Shared by all 8000 candidates, so the eight addresses soon become known and overlay
            // messages can be accepted at all.
            harness h(s);
            for (int n = 0; n < 8000; n++) {
                uint32_t df = dfs[rng() % 13];
                uint32_t address = addresses[rng() % addresses.size()];
                std::vector<uint8_t> m;
                if (rng() % 4 == 0) {
                    m.assign(14, 0);
                    for (auto &b : m)
                        b = static_cast<uint8_t>(rng());
                    // Noise keeps a format from the list, so that it reaches the same branches as
                    // the real messages.
                    m[0] = static_cast<uint8_t>(df << 3 | (m[0] & 7));
                } else {
                    // Codes run from 0 to 0x5F, on both sides of the limit: 0x4F can be accepted
                    // as a code, 0x50 cannot.
                    m = make_message(df, address, df == 11 ? rng() % 0x60 : 0);
                    // Zero to three flips over all 14 bytes. In a short format some fall behind
                    // the message and do no harm, and two may hit the same bit and cancel.
                    for (int e = static_cast<int>(rng() % 4); e > 0; e--)
                        m.at(rng() % 14) ^= static_cast<uint8_t>(1u << (rng() % 8));
                }
                h.t.p.queue_count = 0;
                result r = h.run(m, 1000 + 100 * n);
                // The parser keeps aircraft_count incrementally. Recounting the slots after every
                // candidate catches a threshold crossing that was missed or counted twice, whether
                // or not the candidate was accepted.
                ASSERT_EQ(h.t.p.aircraft_count, h.t.confirmed_slots());
                if (!r.queued)
                    continue;
                uint32_t got = r.bytes[0] >> 3;
                SCOPED_TRACE(testing::Message() << "fec " << fec << " dx " << dx << " DF " << got);
                ASSERT_EQ(r.len, got < 16 ? 7u : 14u);
                ASSERT_FALSE((h.t.p.df_ignore_mask >> got) & 1);
                uint32_t syn = compute_syndrome(r.bytes.data(), static_cast<int>(r.len));
                if ((DF_PLAIN_PARITY >> got) & 1) {
                    uint32_t aa = r.bytes[1] << 16 | r.bytes[2] << 8 | r.bytes[3];
                    ASSERT_EQ(r.address, aa);
                    // DF 11 may keep an interrogator code below 0x50 as its syndrome; the other
                    // plain formats have to come out at 0, after any repair.
                    ASSERT_TRUE(syn == 0 || (got == 11 && syn < 0x50)) << syn;
                    plain++;
                } else {
                    overlay++;
                    // For an overlay format the syndrome is the address itself, so the delivered
                    // address must match it bit for bit.
                    ASSERT_EQ(syn, r.address);
                    ASSERT_NE(whitelist_find(&h.t.p, r.address), WHITELIST_NONE);
                }
                ASSERT_TRUE(r.weight == 0 || r.weight == 7 || r.weight == 14 || r.weight == 28 ||
                            r.weight == 56 || r.weight == 112)
                    << r.weight;
            }
        }
    }
    // Without these minimums the test would also pass if next to nothing were accepted.
    EXPECT_GT(plain, 4000);
    EXPECT_GT(overlay, 4000);
}

} // namespace

TEST_F(Validate, DryRunRejectsOnlyWhatLeavesNoTrace)
{
    // A candidate the dry run rejects must leave the whitelist and the queue
    // as they were, whatever the whitelist holds and the settings are; and
    // it must reject most noise, or the search gains nothing.
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> candidates;
    // 11 formats, 0 to 3 flips and 6 variants give 264 near-real messages. The 3000 noise
    // candidates are appended after them, and the counting below relies on that order.
    for (uint32_t df : {0u, 4u, 5u, 11u, 16u, 17u, 18u, 19u, 20u, 21u, 24u})
        for (int flips = 0; flips <= 3; flips++)
            for (int k = 0; k < 6; k++) {
                std::vector<uint8_t> m = make_message(df, AIRCRAFT, df == 11 ? rng() % 3 : 0);
                for (int f = 0; f < flips; f++)
                    m = with_flips(m, {static_cast<int>(rng() % (df < 16 ? 56 : 112))});
                candidates.push_back(m);
            }
    for (int k = 0; k < 3000; k++) {
        std::vector<uint8_t> m(14);
        for (auto &b : m)
            b = static_cast<uint8_t>(rng());
        candidates.push_back(m);
    }
    for (uint32_t fec : {0u, 1u, 2u}) {
        for (uint32_t dx : {0u, 1u}) {
            for (uint32_t known : {0u, 224u}) {
                settings_case s;
                s.fec = fec, s.dx = dx, s.known = known;
                harness h(s);
                size_t rejected = 0, noise_rejected = 0;
                for (size_t i = 0; i < candidates.size(); i++) {
                    candidate c{};
                    memcpy(c.msg, candidates[i].data(), 14);
                    c.syndrome = extracted_syndrome(c.msg);
                    c.envelope = h.envelope.data();
                    // Only rejected candidates go on to full validation. Since they must not
                    // change anything, the whitelist stays in its starting state for the whole
                    // loop.
                    if (validate_may_deliver(&h.t.p, &c))
                        continue;
                    rejected++;
                    // Adds 1 for an index within the last 3000, the noise part of the list.
                    noise_rejected += i >= candidates.size() - 3000;
                    std::vector<uint32_t> address(h.t.p.whitelist_address,
                                                  h.t.p.whitelist_address + 6144);
                    std::vector<uint32_t> confidence(h.t.p.whitelist_confidence,
                                                     h.t.p.whitelist_confidence + 6144);
                    // The dry run may err towards passing a candidate on, but never towards
                    // rejecting one that validation would deliver.
                    ASSERT_FALSE(h.run(candidates[i]).queued)
                        << "fec " << fec << " dx " << dx << " candidate " << i;
                    ASSERT_TRUE(std::equal(address.begin(), address.end(),
                                           h.t.p.whitelist_address));
                    ASSERT_TRUE(std::equal(confidence.begin(), confidence.end(),
                                           h.t.p.whitelist_confidence));
                }
                EXPECT_GT(rejected, 0u);
                EXPECT_GT(noise_rejected, 3000u / 3) << "fec " << fec << " dx " << dx;
                // The undamaged replies always reach the whitelist.
                candidate c{};
                memcpy(c.msg, make_message(17, AIRCRAFT).data(), 14);
                c.syndrome = extracted_syndrome(c.msg);
                EXPECT_TRUE(validate_may_deliver(&h.t.p, &c));
            }
        }
    }
}

TEST_F(Validate, ScreenAgreesWithTheRuleAndMissesOnlyAbsentAddresses)
{
    // Against a snapshot of the whitelist as it is: the screen's shortcuts
    // give the whole walk's answer; what it does not send to the decoder
    // leaves no trace when validated, and a miss names an address the
    // whitelist lacks. Every format, with errors, interrogator codes,
    // overlaid addresses one format bit from DF 17, and noise. Where the
    // search takes the answer its format gives (screen_unusual_overlay and
    // _other false), that is the answer.
    std::mt19937 rng(23);
    std::vector<std::vector<uint8_t>> candidates;
    // Includes formats the decoder does not know or ignores, because the screen has to answer for
    // whatever five bits are received.
    for (uint32_t df = 0; df < 32; df++) {
        for (int flips = 0; flips <= 3; flips++)
            for (int k = 0; k < 6; k++) {
                std::vector<uint8_t> m = make_message(df, AIRCRAFT, df == 11 ? rng() % 3 : 0);
                // DF 1 is one bit away from DF 17, so its flips range over all 112 bits, although
                // make_message builds it as a short message.
                for (int f = 0; f < flips; f++)
                    m = with_flips(m, {static_cast<int>(rng() % (df < 16 && df != 1 ? 56 : 112))});
                candidates.push_back(m);
            }
        for (uint32_t f : FORMAT_BIT_SYNDROMES)
            candidates.push_back(make_message(df, f));
        candidates.push_back(make_message(df, 0)); // address 0, or undamaged
        for (int k = 0; k < 200; k++) {
            std::vector<uint8_t> m(14);
            for (auto &b : m)
                b = static_cast<uint8_t>(rng());
            m[0] = static_cast<uint8_t>(df << 3 | (m[0] & 7));
            candidates.push_back(m);
        }
    }
    whitelist_snapshot *snap = whitelist_snapshot_create();
    ASSERT_NE(snap, nullptr);
    uint32_t by_format = 0;
    for (uint32_t fec : {0u, 1u, 2u})
        for (uint32_t dx : {0u, 1u})
            for (uint32_t known : {0u, 224u})
                for (uint32_t ignore : {0xFF000000u, 0xFF000000u | 1u << 4 | 1u << 11 | 1u << 17}) {
                    settings_case s;
                    s.fec = fec, s.dx = dx, s.known = known, s.ignore = ignore;
                    harness h(s);
                    // Taken once per combination of settings. It stays true to the whitelist
                    // through the loop because no candidate that is run may alter it, which the
                    // comparison after the loop confirms.
                    whitelist_snapshot_take(&h.t.p, snap);
                    std::vector<uint32_t> address(h.t.p.whitelist_address,
                                                  h.t.p.whitelist_address + 6144);
                    std::vector<uint32_t> confidence(h.t.p.whitelist_confidence,
                                                     h.t.p.whitelist_confidence + 6144);
                    uint32_t counts[3] = {};
                    for (size_t i = 0; i < candidates.size(); i++) {
                        auto where = [&] {
                            return "fec " + std::to_string(fec) + " dx " + std::to_string(dx) +
                                   " known " + std::to_string(known) + " ignore " +
                                   std::to_string(ignore) + " candidate " + std::to_string(i);
                        };
                        candidate c{};
                        memcpy(c.msg, candidates[i].data(), 14);
                        c.syndrome = extracted_syndrome(c.msg);
                        c.envelope = h.envelope.data();
                        uint32_t missed = 0, rule_missed = 0;
                        screen_result r = validate_screen(&h.t.p, &c, snap, &missed);
                        // validate_screen_rule walks through the full decision without shortcuts
                        // and serves as the reference for the faster form.
                        ASSERT_EQ(r, validate_screen_rule(&h.t.p, &c, snap, &rule_missed)) << where();
                        // The equality holds both ways: a reject where the dry run sees a chance
                        // loses messages, and a miss or check where it sees none is wrong too.
                        ASSERT_EQ(r == SCREEN_REJECT, !validate_may_deliver(&h.t.p, &c)) << where();
                        counts[r]++;
                        const screen_params sp = screen_params_of(&h.t.p, snap);
                        const uint32_t df = c.msg[0] >> 3;
                        const uint32_t t = sp.turns[df];
                        const uint32_t aa = (uint32_t{c.msg[1]} << 16) | (uint32_t{c.msg[2]} << 8) |
                                            c.msg[3];
                        // Computed over 14 bytes whatever the format, since a short format may be
                        // a long message with a damaged format bit.
                        const uint32_t l = compute_syndrome(c.msg, 14);
                        if (!(t & TURN_WALK)) {
                            if ((t & TURN_OVERLAY) &&
                                !screen_unusual_overlay(sp, t, df, c.syndrome, l)) {
                                ASSERT_EQ(r, SCREEN_MISS) << where();
                                // An overlay format with nothing unusual about it has its syndrome
                                // as the address, so that is the address to be reported as
                                // missing.
                                ASSERT_EQ(missed, c.syndrome) << where();
                                by_format++;
                            } else if (!(t & TURN_OVERLAY) &&
                                       !screen_unusual_other(t, df, aa, c.syndrome, l)) {
                                ASSERT_EQ(r, SCREEN_REJECT) << where();
                                by_format++;
                            }
                        }
                        // These need the real decoder, which may change the whitelist. Running
                        // them here would make the snapshot stale for the candidates that follow.
                        if (r == SCREEN_CHECK)
                            continue;
                        if (r == SCREEN_MISS) {
                            ASSERT_EQ(missed, rule_missed) << where();
                            // Looks in the live whitelist, not the snapshot, so a lookup error in
                            // the snapshot itself would show.
                            ASSERT_EQ(whitelist_find(&h.t.p, missed), WHITELIST_NONE) << where();
                        }
                        ASSERT_FALSE(h.run(candidates[i]).queued) << where();
                    }
                    // The whitelist as it was: none of them left a slot or weight.
                    ASSERT_TRUE(std::equal(address.begin(), address.end(),
                                           h.t.p.whitelist_address));
                    ASSERT_TRUE(std::equal(confidence.begin(), confidence.end(),
                                           h.t.p.whitelist_confidence));
                    // Noise seldom needs the decoder.
                    EXPECT_GT(counts[SCREEN_MISS], 800u);
                    EXPECT_GT(counts[SCREEN_REJECT], 800u);
                    EXPECT_LT(counts[SCREEN_CHECK], candidates.size() / 10);
                }
    // There are 3 * 2 * 2 * 2 = 24 combinations of settings, so this asks that more than a quarter
    // of all screenings be settled by the format's turn alone.
    EXPECT_GT(by_format, candidates.size() * 6);
    whitelist_snapshot_delete(snap);
}
