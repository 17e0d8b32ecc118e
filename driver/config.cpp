// Receiver configuration: sample type, rates, frequency, gains, bias, packing.
#include <cstring>

#include "device.h"
#include "usb_ids.h"

namespace {

// Turns receiver settings into vendor requests and reports the outcome as a result code. Sample
// rate, stage gains, automatic gains and packing go through setting_request, which carries the
// setting in the index field; the frequency travels as a data block and the bias switch as a GPIO
// write. The combined gains are built from the single-stage setters. The sample type stays on the
// host, yet it decides how rates are listed and matched, so a rate must be read and set under the
// same type. Packing also replaces the transfer buffers.
enum config_request : uint8_t {
    REQ_SAMPLE_RATE = 12,
    REQ_FREQUENCY = 13,
    REQ_LNA_GAIN = 14,
    REQ_MIXER_GAIN = 15,
    REQ_VGA_GAIN = 16,
    REQ_LNA_AGC = 17,
    REQ_MIXER_AGC = 18,
    REQ_PACKING = 26,
};

// The one-byte reply of the setting requests carries nothing we use.
int setting_request(tarvik_device *device, uint8_t request, uint16_t index)
{
    // The byte is requested although its value is ignored: tarvik_vendor_in_byte takes a reply of
    // zero bytes as failure, so its arrival is what marks success.
    uint8_t reply = 0;
    return tarvik_vendor_in_byte(device, request, 0, index, &reply);
}

bool is_pair_type(int32_t sample_type)
{
    return sample_type == TARVIK_SAMPLE_FLOAT32_PAIRS || sample_type == TARVIK_SAMPLE_INT16_PAIRS;
}

uint8_t clamp(uint8_t value, uint8_t limit)
{
    return value > limit ? limit : value;
}

// The tables run from gain 21 down, so gain 10 reads entry 11: for linearity VGA 10, mixer 1, LNA
// 6. Clamping keeps the entry from going negative for gains above 21. A failure part way leaves
// the earlier steps in force, for instance both automatic gains off and only the VGA changed.
int set_combined_gain(tarvik_device *device, uint8_t gain, const uint8_t *lna,
                      const uint8_t *mixer, const uint8_t *vga)
{
    if (tarvik_set_mixer_agc(device, 0) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    if (tarvik_set_lna_agc(device, 0) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    const int e = 21 - clamp(gain, 21);
    if (tarvik_set_vga_gain(device, vga[e]) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    if (tarvik_set_mixer_gain(device, mixer[e]) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    if (tarvik_set_lna_gain(device, lna[e]) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    return TARVIK_SUCCESS;
}

} // namespace

int tarvik_set_sample_type(tarvik_device *device, int32_t sample_type)
{
    // No block contents exist for other codes; refusing keeps the consumer
    // from ever delivering one.
    if (sample_type < TARVIK_SAMPLE_FLOAT32_PAIRS || sample_type > TARVIK_SAMPLE_RAW)
        return TARVIK_ERROR_INVALID_PARAM;
    // Atomic because the type may be changed while the streaming threads run.
    device->sample_type.store(sample_type);
    return TARVIK_SUCCESS;
}

int tarvik_get_samplerates(tarvik_device *device, uint32_t *buffer, uint32_t len)
{
    // Asking for the count still writes one element, so buffer needs room for one even with len 0.
    if (len == 0) {
        buffer[0] = device->rate_count;
        return TARVIK_SUCCESS;
    }
    if (device->rate_count < len)
        return TARVIK_ERROR_INVALID_PARAM;
    // The receiver lists rates in pairs per second; single samples come twice
    // as fast.
    const uint32_t factor = is_pair_type(device->sample_type.load()) ? 1 : 2;
    for (uint32_t i = 0; i < len; i++)
        buffer[i] = device->rates[i] * factor;
    return TARVIK_SUCCESS;
}

int tarvik_set_samplerate(tarvik_device *device, uint32_t samplerate)
{
    uint64_t value;
    // Small numbers are list indexes and are not checked against rate_count here; those from 65536
    // to 999999 fail the 16-bit test below.
    if (samplerate < 1000000) {
        value = samplerate;
    } else {
        // Compare with the rates as tarvik_get_samplerates gives them for
        // the current type: the list counts pairs per second.
        const bool pairs = is_pair_type(device->sample_type.load());
        const uint64_t listed_factor = pairs ? 1 : 2;
        uint32_t i = 0;
        while (i < device->rate_count && device->rates[i] * listed_factor != samplerate)
            i++;
        // An unlisted rate is sent in thousands of single samples per second, hence the doubling
        // for pairs: 10000000 pairs and 20000000 single samples both give 20000. The 64-bit
        // product cannot overflow before the range test.
        if (i < device->rate_count)
            value = i;
        else if (pairs)
            value = 2 * (uint64_t)samplerate / 1000;
        else
            value = samplerate / 1000;
    }
    // The request carries the value in 16 bits.
    if (value > 0xFFFF)
        return TARVIK_ERROR_INVALID_PARAM;
    // Reached only once the value is known to fit, so a refused rate causes no USB traffic. The
    // result is ignored, and the rate request goes out either way.
    libusb_clear_halt(device->usb_handle, tarvik_sample_endpoint);
    return setting_request(device, REQ_SAMPLE_RATE, (uint16_t)value);
}

int tarvik_set_freq(tarvik_device *device, uint32_t freq_hz)
{
    // Least significant byte first, whatever the host's byte order: 1090000000 is 0x40F81480 and
    // goes out as 80 14 F8 40.
    unsigned char data[4] = {(unsigned char)freq_hz, (unsigned char)(freq_hz >> 8),
                             (unsigned char)(freq_hz >> 16), (unsigned char)(freq_hz >> 24)};
    int r = libusb_control_transfer(device->usb_handle, tarvik_request_out, REQ_FREQUENCY, 0, 0,
                                    data, sizeof data, 0);
    // The cast matters: compared with an unsigned size, a negative libusb error would become a
    // huge number and pass as success.
    return r < (int)sizeof data ? TARVIK_ERROR_LIBUSB : TARVIK_SUCCESS;
}

int tarvik_set_lna_gain(tarvik_device *device, uint8_t gain)
{
    return setting_request(device, REQ_LNA_GAIN, clamp(gain, 14));
}

int tarvik_set_mixer_gain(tarvik_device *device, uint8_t gain)
{
    return setting_request(device, REQ_MIXER_GAIN, clamp(gain, 15));
}

int tarvik_set_vga_gain(tarvik_device *device, uint8_t gain)
{
    return setting_request(device, REQ_VGA_GAIN, clamp(gain, 15));
}

// Unlike the stage gains, the automatic gain switches are passed on unclamped.
int tarvik_set_lna_agc(tarvik_device *device, uint8_t value)
{
    return setting_request(device, REQ_LNA_AGC, value);
}

int tarvik_set_mixer_agc(tarvik_device *device, uint8_t value)
{
    return setting_request(device, REQ_MIXER_AGC, value);
}

int tarvik_set_linearity_gain(tarvik_device *device, uint8_t gain)
{
    return set_combined_gain(device, gain, tarvik_linearity_lna_gains,
                             tarvik_linearity_mixer_gains, tarvik_linearity_vga_gains);
}

int tarvik_set_sensitivity_gain(tarvik_device *device, uint8_t gain)
{
    return set_combined_gain(device, gain, tarvik_sensitivity_lna_gains,
                             tarvik_sensitivity_mixer_gains, tarvik_sensitivity_vga_gains);
}

int tarvik_set_rf_bias(tarvik_device *device, uint8_t value)
{
    // The antenna bias supply switch is GPIO port 1, pin 13.
    return tarvik_gpio_write(device, 1, 13, value);
}

int tarvik_set_packing(tarvik_device *device, uint8_t value)
{
    // The buffers are freed and reallocated below; the streaming threads use
    // them.
    if (device->streaming.load())
        return TARVIK_ERROR_BUSY;
    // Sent even when the host's packing state already matches, and before any buffer is touched,
    // so a failed request leaves the existing buffers usable.
    if (setting_request(device, REQ_PACKING, value) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    // Any non-zero value counts as 1 here, so going from 1 to 2 does not reallocate.
    const int32_t on = value != 0;
    if (on == device->packing)
        return TARVIK_SUCCESS;
    // The pool may already be gone if an earlier reallocation failed.
    if (device->transfers != nullptr)
        free_transfers(device);
    // Both fields must be set before allocate_transfers, which sizes the pool from them. Packed
    // samples take 12 bits instead of 16, so 0x48000 bytes hold 196608 samples.
    device->packing = on;
    device->buffer_size = on ? tarvik_buffer_size_packed : tarvik_buffer_size_unpacked;
    if (allocate_transfers(device) != TARVIK_SUCCESS)
        return TARVIK_ERROR_NO_MEM;
    return TARVIK_SUCCESS;
}

int tarvik_set_conversion_filter_float32(tarvik_device *device, const float *taps, int length)
{
    (void)taps;
    (void)length;
    // The answer depends on the streaming flag alone, so null taps or any length give the same
    // result.
    return device->streaming.load() ? TARVIK_ERROR_BUSY : TARVIK_SUCCESS;
}

int tarvik_set_conversion_filter_int16(tarvik_device *device, const int16_t *taps, int length)
{
    (void)taps;
    (void)length;
    return device->streaming.load() ? TARVIK_ERROR_BUSY : TARVIK_SUCCESS;
}
