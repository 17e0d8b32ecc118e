// Control requests and configuration on the wire, through the simulated
// receiver's request log.
#include <cstring>

#include "sim_fixture.h"

namespace {

// Drives the driver's public calls against a simulated receiver and checks what reached the wire:
// request number, value, index, length and order. The fixture adds one receiver, opens it and
// clears the log, so a test sees just the requests of its own calls. Tests that need another
// receiver or a fresh open close the device first, then replace or reuse id and open again. They
// must end with a device open, because the teardown expects its close to succeed. Injected
// failures show how errors come back and which requests are still sent.
class Control : public sim_bus_test {
protected:
    void SetUp() override
    {
        sim_bus_test::SetUp();
        id = simrx_add_receiver(0x0123456789ABCDEFull);
        ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
        ASSERT_NE(device, nullptr);
        // Opening sends requests of its own, the rate list and the packing switch, which would
        // otherwise head the log of each test.
        simrx_clear_requests(id);
    }
    void TearDown() override
    {
        EXPECT_EQ(tarvik_close(device), TARVIK_SUCCESS);
        sim_bus_test::TearDown();
    }
    // The (request, index) pairs of the vendor log.
    std::vector<std::pair<int, int>> requests_and_indexes()
    {
        // Keeps the order of the log, so comparing with a list checks the sequence as well as the
        // contents. Values and request types are dropped.
        std::vector<std::pair<int, int>> out;
        for (const simrx_request &r : vendor_log(id))
            out.push_back({r.request, r.index});
        return out;
    }
    int id = -1;
    tarvik_device *device = nullptr;
};

using pairs = std::vector<std::pair<int, int>>;

} // namespace

TEST_F(Control, OpenReadsRateListThenSwitchesPackingOff)
{
    tarvik_close(device);
    simrx_clear_requests(id);
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    const auto log = vendor_log(id);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].request_type, 0xC0);
    EXPECT_EQ(log[0].request, 25);
    EXPECT_EQ(log[0].index, 0);
    // Index 0 asks for the number of rates, which comes back as one 32-bit value.
    EXPECT_EQ(log[0].length, 4);
    EXPECT_EQ(log[1].request, 25);
    EXPECT_EQ(log[1].index, 2); // the count the receiver reported
    // Two rates of four bytes each.
    EXPECT_EQ(log[1].length, 8);
    EXPECT_EQ(log[2].request, 26);
    EXPECT_EQ(log[2].index, 0);
    uint32_t rates[2];
    // Type 1 delivers single samples, so the rates are reported doubled: the receiver's 10 M pairs
    // a second reads as 20000000.
    ASSERT_EQ(tarvik_set_sample_type(device, 1), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 2), TARVIK_SUCCESS);
    EXPECT_EQ(rates[0], 20000000u);
    EXPECT_EQ(rates[1], 5000000u);
}

TEST_F(Control, RateListFallbackWhenUnanswered)
{
    tarvik_close(device);
    // Removes the receiver the fixture added, so the one configured below is the one that
    // tarvik_open finds. The old handle has to be closed before this.
    simrx_reset();
    simrx_device_config config;
    simrx_config_default(&config, 7);
    config.rate_count = 3;
    config.rates[0] = 6000000;
    config.rates[1] = 10000000;
    config.rates[2] = 12000000;
    id = simrx_add_device(&config);
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    uint32_t rates[4] = {};
    // A length of 0 asks for the count, which is written to the first element.
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 0), TARVIK_SUCCESS);
    EXPECT_EQ(rates[0], 3u);
    // Asking for more rates than the list holds is refused, not answered in part.
    EXPECT_EQ(tarvik_get_samplerates(device, rates, 4), TARVIK_ERROR_INVALID_PARAM);
    ASSERT_EQ(tarvik_set_sample_type(device, 0), TARVIK_SUCCESS); // pairs: not doubled
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 3), TARVIK_SUCCESS);
    EXPECT_EQ(rates[2], 12000000u);
    tarvik_close(device);

    simrx_fail_request(id, 25, 1); // the count request only
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_set_sample_type(device, 4), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 0), TARVIK_SUCCESS);
    // The receiver has three rates, but without its count the driver uses a list of its own with
    // two: 10 M and 2.5 M pairs, doubled here for single samples.
    EXPECT_EQ(rates[0], 2u);
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 2), TARVIK_SUCCESS);
    EXPECT_EQ(rates[0], 20000000u);
    EXPECT_EQ(rates[1], 5000000u);
    tarvik_close(device);

    simrx_fail_request(id, 25, -1); // never answers
    // An unanswered rate list does not make the open fail.
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    ASSERT_EQ(tarvik_get_samplerates(device, rates, 0), TARVIK_SUCCESS);
    EXPECT_EQ(rates[0], 2u);
    simrx_fail_request(id, 25, 0);
}

// A receiver reporting no rates: the list request still carries 4 bytes,
// which need room (AddressSanitizer shows an overflow otherwise).
TEST_F(Control, EmptyRateListOpens)
{
    tarvik_close(device);
    simrx_reset();
    simrx_device_config config;
    simrx_config_default(&config, 7);
    config.rate_count = 0;
    id = simrx_add_device(&config);
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    const auto log = vendor_log(id);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].request, 25);
    EXPECT_EQ(log[1].length, 4);
    // Starts at a value the driver would not report, so the 0 below proves that the count was
    // written.
    uint32_t count = 99;
    ASSERT_EQ(tarvik_get_samplerates(device, &count, 0), TARVIK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tarvik_get_samplerates(device, &count, 1), TARVIK_ERROR_INVALID_PARAM);
    // Every rate is then sent in kHz.
    ASSERT_EQ(tarvik_set_sample_type(device, 4), TARVIK_SUCCESS);
    simrx_clear_requests(id);
    EXPECT_EQ(tarvik_set_samplerate(device, 24000000), TARVIK_SUCCESS);
    // With no entry to match, 24000000 goes out as 24000 kHz.
    EXPECT_EQ(vendor_log(id)[0].index, 24000);
}

TEST_F(Control, LinearityAndSensitivityGainRows)
{
    // Gains above 21 behave as 21: the rows for 22 and 255 repeat those of 21. Gain 0 is the
    // lowest setting, though the VGA stage still gets 4.
    const struct {
        bool linearity;
        uint8_t gain;
        int vga, mixer, lna;
    } cases[] = {
        {true, 21, 13, 12, 14}, {true, 12, 10, 0, 9},  {true, 0, 4, 0, 0},
        {true, 22, 13, 12, 14}, {true, 255, 13, 12, 14}, {false, 12, 5, 8, 13},
        {false, 0, 4, 0, 0},
    };
    for (const auto &c : cases) {
        // Without this the log would still hold the five requests of the previous case.
        simrx_clear_requests(id);
        const int r = c.linearity ? tarvik_set_linearity_gain(device, c.gain)
                                  : tarvik_set_sensitivity_gain(device, c.gain);
        EXPECT_EQ(r, TARVIK_SUCCESS);
        // Automatic gains off first (mixer, LNA), then VGA, mixer, LNA.
        EXPECT_EQ(requests_and_indexes(),
                  (pairs{{18, 0}, {17, 0}, {16, c.vga}, {15, c.mixer}, {14, c.lna}}))
            << (c.linearity ? "linearity " : "sensitivity ") << (int)c.gain;
    }
}

TEST_F(Control, CombinedGainStopsAtFirstFailure)
{
    // The second of the five requests fails. The log shows that it was sent and that no stage gain
    // followed.
    simrx_fail_request(id, 17, 1);
    EXPECT_EQ(tarvik_set_linearity_gain(device, 10), TARVIK_ERROR_LIBUSB);
    EXPECT_EQ(requests_and_indexes(), (pairs{{18, 0}, {17, 0}}));

    simrx_clear_requests(id);
    simrx_fail_request(id, 15, 1);
    EXPECT_EQ(tarvik_set_sensitivity_gain(device, 10), TARVIK_ERROR_LIBUSB);
    // The failure comes at the mixer gain, so the LNA gain is not sent. Nothing is sent to undo
    // the earlier steps: the automatic gains stay off and the VGA gain stays changed.
    EXPECT_EQ(requests_and_indexes(), (pairs{{18, 0}, {17, 0}, {16, 5}, {15, 4}}));
}

TEST_F(Control, StageGainsAreClamped)
{
    EXPECT_EQ(tarvik_set_lna_gain(device, 20), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_mixer_gain(device, 20), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_vga_gain(device, 20), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_lna_agc(device, 1), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_mixer_agc(device, 1), TARVIK_SUCCESS);
    // A request of 20 is lowered to the top of the stage: 14 for the LNA, 15 for the mixer and the
    // VGA. The call still reports success.
    EXPECT_EQ(requests_and_indexes(), (pairs{{14, 14}, {15, 15}, {16, 15}, {17, 1}, {18, 1}}));
    // 0xC0 is a vendor request with data towards the host: these settings are sent as reads,
    // although they change the receiver.
    for (const simrx_request &r : vendor_log(id))
        EXPECT_EQ(r.request_type, 0xC0);
}

TEST_F(Control, SampleRateByIndexListEntryAndKilohertz)
{
    const struct {
        int32_t sample_type;
        uint32_t rate;
        int index;
    } cases[] = {
        {4, 3, 3},               // below 1000000: an index
        {4, 12000000, 12000},    // not listed, single samples: kHz
        {4, 20000000, 0},        // entry 0 as advertised: 10 M pairs
        {0, 10000000, 0},        // listed as entry 0
        {0, 12000000, 24000},    // not listed, pairs: twice the kHz
        {4, 5000000, 1},         // entry 1 as advertised: 2.5 M pairs
        {2, 3000000, 6000},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(tarvik_set_sample_type(device, c.sample_type), TARVIK_SUCCESS);
        simrx_clear_requests(id);
        EXPECT_EQ(tarvik_set_samplerate(device, c.rate), TARVIK_SUCCESS);
        // This log includes standard USB requests, which vendor_log leaves out; the halt clear
        // would not show there.
        const auto log = request_log(id);
        ASSERT_EQ(log.size(), 2u);
        // The halt clear on the sample endpoint comes first every time.
        EXPECT_EQ(log[0].request_type, 0x02);
        // Endpoint 1, with the top bit marking the direction towards the host.
        EXPECT_EQ(log[0].index, 0x81);
        EXPECT_EQ(log[1].request_type, 0xC0);
        EXPECT_EQ(log[1].request, 12);
        EXPECT_EQ(log[1].index, c.index) << c.rate;
    }
    // State left by the last case: 3000000 pairs went out as 6000 kHz.
    EXPECT_EQ(simrx_sample_rate(id), 6000000u); // 3 M pairs: 6 MSPS
    simrx_fail_request(id, 12, 1);
    EXPECT_EQ(tarvik_set_samplerate(device, 20000000), TARVIK_ERROR_LIBUSB);
}

// Every rate tarvik_get_samplerates offers selects exactly that rate, for
// pair and single-sample types alike; other rates go in kHz.
TEST_F(Control, AdvertisedRatesSelectThemselves)
{
    tarvik_close(device);
    simrx_reset();
    simrx_device_config config;
    simrx_config_default(&config, 7);
    config.rate_count = 3;
    config.rates[0] = 12000000; // pairs per second
    config.rates[1] = 10000000;
    config.rates[2] = 2500000;
    id = simrx_add_device(&config);
    ASSERT_EQ(tarvik_open(&device), TARVIK_SUCCESS);
    for (int32_t type = 0; type <= 5; type++) {
        // Types 0 and 2 deliver pairs, so their rates are listed as the receiver reports them; for
        // the others they are doubled.
        const bool pairs = type == 0 || type == 2;
        ASSERT_EQ(tarvik_set_sample_type(device, type), TARVIK_SUCCESS);
        uint32_t rates[3] = {};
        ASSERT_EQ(tarvik_get_samplerates(device, rates, 3), TARVIK_SUCCESS);
        for (int i = 0; i < 3; i++) {
            simrx_clear_requests(id);
            EXPECT_EQ(tarvik_set_samplerate(device, rates[i]), TARVIK_SUCCESS);
            const auto log = vendor_log(id);
            ASSERT_EQ(log.size(), 1u);
            // Sending the entry number, not a kHz value, is what shows that the rate was matched
            // to the list.
            EXPECT_EQ(log[0].index, i) << "type " << type << " rate " << rates[i];
            // Both kinds end at the same speed: entry 0 is 12000000 pairs or 24000000 single
            // samples, and the receiver runs at 24 MSPS for either.
            EXPECT_EQ(simrx_sample_rate(id), pairs ? 2 * rates[i] : rates[i])
                << "type " << type;
        }
    }
    // The program's 12 MSPS with single samples is not the 12 M pairs entry.
    ASSERT_EQ(tarvik_set_sample_type(device, 4), TARVIK_SUCCESS);
    simrx_clear_requests(id);
    // Entry 0 is offered as 24000000 for this type, so 12000000 must not match it and goes out in
    // kHz.
    EXPECT_EQ(tarvik_set_samplerate(device, 12000000), TARVIK_SUCCESS);
    EXPECT_EQ(vendor_log(id)[0].index, 12000);
    EXPECT_EQ(simrx_sample_rate(id), 12000000u);
}

// The request carries the index or kHz value in 16 bits; a larger one is
// refused, not truncated.
TEST_F(Control, SampleRateBeyondSixteenBitsRefused)
{
    // Below 1000000 the rate is itself the index, so 65535 is the last accepted. Above, it is
    // divided by 1000 and rounded down: 65535999 gives 65535. Pairs are doubled before the
    // division: 32767999 gives 65535998 and then 65535, where dividing first would give 65534.
    // Doubling 2147484000 passes 32 bits; wrapped, it would leave 704 and look like an acceptable
    // 0 kHz.
    const struct {
        int32_t sample_type;
        uint32_t rate;
        int index; // -1: refused
    } cases[] = {
        {4, 65535, 65535},         {4, 65536, -1},      {4, 999999, -1},
        {4, 65535999, 65535},      {4, 65536000, -1},   {4, 4294967295u, -1},
        {0, 32767999, 65535},      {0, 32768000, -1},   {2, 2147484000u, -1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(tarvik_set_sample_type(device, c.sample_type), TARVIK_SUCCESS);
        simrx_clear_requests(id);
        const int r = tarvik_set_samplerate(device, c.rate);
        const auto log = vendor_log(id);
        if (c.index < 0) {
            EXPECT_EQ(r, TARVIK_ERROR_INVALID_PARAM) << c.rate;
            // The refusal comes before any traffic, so even the halt clear that precedes a rate
            // request is absent.
            EXPECT_EQ(simrx_request_count(id), 0u) << c.rate;
        } else {
            EXPECT_EQ(r, TARVIK_SUCCESS) << c.rate;
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].index, c.index) << c.rate;
        }
    }
}

TEST_F(Control, FrequencyBiasAndRegisters)
{
    EXPECT_EQ(tarvik_set_freq(device, 1090000000), TARVIK_SUCCESS);
    auto log = vendor_log(id);
    ASSERT_EQ(log.size(), 1u);
    // 0x40 is a vendor request with data towards the receiver: the frequency travels as four
    // bytes, lowest first, not in value or index.
    EXPECT_EQ(log[0].request_type, 0x40);
    EXPECT_EQ(log[0].request, 13);
    EXPECT_EQ(log[0].length, 4);
    const uint8_t le[4] = {0x80, 0x14, 0xF8, 0x40}; // 0x40F81480
    EXPECT_EQ(0, memcmp(log[0].data, le, 4));
    EXPECT_EQ(simrx_frequency(id), 1090000000u);

    simrx_clear_requests(id);
    EXPECT_EQ(tarvik_set_rf_bias(device, 1), TARVIK_SUCCESS);
    log = vendor_log(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request_type, 0x40);
    EXPECT_EQ(log[0].request, 21);
    EXPECT_EQ(log[0].value, 1);
    // The index packs port and pin: port 1, pin 13 is 1 * 32 + 13 = 45. The value carries the on
    // or off state.
    EXPECT_EQ(log[0].index, 45);
    EXPECT_EQ(simrx_gpio(id, 45), 1);

    uint8_t v = 0;
    // Writing and reading back through the simulated registers checks that both directions address
    // the same place.
    EXPECT_EQ(tarvik_r820t_write(device, 26, 0x5A), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_r820t_read(device, 26, &v), TARVIK_SUCCESS);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(tarvik_si5351c_write(device, 3, 0x77), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_si5351c_read(device, 3, &v), TARVIK_SUCCESS);
    EXPECT_EQ(v, 0x77);
    EXPECT_EQ(tarvik_gpiodir_write(device, 2, 5, 1), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_gpiodir_read(device, 2, 5, &v), TARVIK_SUCCESS);
    EXPECT_EQ(v, 1);
    // Port 1, pin 13 is the bias pin switched on above, so it reads 1.
    EXPECT_EQ(tarvik_gpio_read(device, 1, 13, &v), TARVIK_SUCCESS);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(tarvik_board_id_read(device, &v), TARVIK_SUCCESS);
    // v held 1 from the pin read, so 0 shows that the board id was stored.
    EXPECT_EQ(v, 0);

    // A failed clock read leaves the caller's byte alone.
    v = 0xEE;
    simrx_fail_request(id, 3, 1);
    EXPECT_EQ(tarvik_si5351c_read(device, 3, &v), TARVIK_ERROR_LIBUSB);
    EXPECT_EQ(v, 0xEE);
    simrx_fail_request(id, 4, 1);
    EXPECT_EQ(tarvik_r820t_write(device, 1, 1), TARVIK_ERROR_LIBUSB);
}

TEST_F(Control, PartIdAndSerialRecord)
{
    tarvik_partid_serialno_t record = {};
    EXPECT_EQ(tarvik_board_partid_serialno_read(device, &record), TARVIK_SUCCESS);
    // The serial number is split with its upper 32 bits first.
    EXPECT_EQ(record.serial_no[0], 0x01234567u);
    EXPECT_EQ(record.serial_no[1], 0x89ABCDEFu);
    simrx_fail_request(id, 11, 1);
    EXPECT_EQ(tarvik_board_partid_serialno_read(device, &record), TARVIK_ERROR_LIBUSB);
}

TEST_F(Control, FlashWriteAddressLimit)
{
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(tarvik_spiflash_write(device, 0x100000, 4, data), TARVIK_ERROR_INVALID_PARAM);
    // The address is checked before sending: 0x100000 is the first one past the end of the 1 MiB
    // flash.
    EXPECT_EQ(simrx_request_count(id), 0u);
    // The last byte of the flash: value carries bits 16..31, index 0..15.
    EXPECT_EQ(tarvik_spiflash_write(device, 0xFFFFF, 1, data), TARVIK_SUCCESS);
    auto log = vendor_log(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, 7);
    EXPECT_EQ(log[0].value, 0x000F);
    EXPECT_EQ(log[0].index, 0xFFFF);
    EXPECT_EQ(simrx_flash(id)[0xFFFFF], 1);

    EXPECT_EQ(tarvik_spiflash_write(device, 0x10200, 4, data), TARVIK_SUCCESS);
    unsigned char back[4] = {};
    EXPECT_EQ(tarvik_spiflash_read(device, 0x10200, 4, back), TARVIK_SUCCESS);
    EXPECT_EQ(0, memcmp(back, data, 4));
    // Counted in 64 KiB steps, sector 1 runs from 0x10000 to 0x1FFFF and so contains the four
    // bytes written at 0x10200.
    EXPECT_EQ(tarvik_spiflash_erase_sector(device, 1), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_spiflash_read(device, 0x10200, 4, back), TARVIK_SUCCESS);
    // Erased flash reads as all ones.
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(tarvik_spiflash_erase(device), TARVIK_SUCCESS);
    // The firmware refuses a read past the end: fewer bytes than asked.
    EXPECT_EQ(tarvik_spiflash_read(device, 0xFFFFE, 4, back), TARVIK_ERROR_LIBUSB);
}

TEST_F(Control, VersionStringLengths)
{
    char text[200];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tarvik_version_string_read(device, text, 0), TARVIK_ERROR_INVALID_PARAM);
    // A zero length is refused after the exchange with the receiver, unlike the argument checks
    // that send nothing. The buffer is left as it was.
    EXPECT_EQ(simrx_request_count(id), 1u); // the request was made
    EXPECT_EQ(text[0], 'x');

    EXPECT_EQ(tarvik_version_string_read(device, text, 1), TARVIK_SUCCESS);
    // A length of 1 has room for the terminator alone, and the byte after it must stay untouched.
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');

    EXPECT_EQ(tarvik_version_string_read(device, text, 6), TARVIK_SUCCESS);
    // The length includes the terminator, so 6 leaves five characters of the version text.
    EXPECT_STREQ(text, "simrx");
    EXPECT_EQ(tarvik_version_string_read(device, text, 64), TARVIK_SUCCESS);
    EXPECT_STREQ(text, "simrx 1.0");

    // More room than the 127-byte reply: at most 127 characters and a NUL.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tarvik_version_string_read(device, text, 200), TARVIK_SUCCESS);
    EXPECT_STREQ(text, "simrx 1.0");
    EXPECT_EQ(text[127], '\0');
    // Byte 127 takes the terminator; from 128 on the caller's buffer is not written, although the
    // length given was 200.
    EXPECT_EQ(text[128], 'x');

    simrx_fail_request(id, 10, 1);
    EXPECT_EQ(tarvik_version_string_read(device, text, 64), TARVIK_ERROR_LIBUSB);
}

TEST_F(Control, SampleTypeAboveFiveRefused)
{
    EXPECT_EQ(tarvik_set_sample_type(device, 5), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_sample_type(device, 6), TARVIK_ERROR_INVALID_PARAM);
    EXPECT_EQ(tarvik_set_sample_type(device, -1), TARVIK_ERROR_INVALID_PARAM);
    // The accepted type sends nothing either: the sample type is a setting inside the driver, and
    // the receiver is not told.
    EXPECT_EQ(simrx_request_count(id), 0u);
}

TEST_F(Control, PackingRequestAndReallocation)
{
    EXPECT_EQ(tarvik_set_packing(device, 0), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_packing(device, 1), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_packing(device, 2), TARVIK_SUCCESS);
    // The argument goes out unchanged, 2 included.
    EXPECT_EQ(requests_and_indexes(), (pairs{{26, 0}, {26, 1}, {26, 2}}));
    // The simulated receiver treats the 2 as on and reports 1.
    EXPECT_EQ(simrx_packing(id), 1);
    simrx_fail_request(id, 26, 1);
    EXPECT_EQ(tarvik_set_packing(device, 0), TARVIK_ERROR_LIBUSB);
    // A null filter is accepted when its length is 0.
    EXPECT_EQ(tarvik_set_conversion_filter_float32(device, nullptr, 0), TARVIK_SUCCESS);
    EXPECT_EQ(tarvik_set_conversion_filter_int16(device, nullptr, 0), TARVIK_SUCCESS);
}
