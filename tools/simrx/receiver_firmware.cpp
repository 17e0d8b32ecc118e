// The receiver's firmware as both test buses answer it: vendor requests
// 1 to 27 and the state they change.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <cinttypes>
#include <cstdio>

#include "receiver_model.h"
#include "usb_ids.h"

namespace {

// Linearity rows from gain 21 (entry 0) down to 0, as the driver sends them.
const uint8_t linearity_lna[22] = {14, 14, 14, 13, 12, 10, 9, 9, 8, 9, 8,
                                   6,  5,  3,  1,  0,  0,  0, 0, 0, 0, 0};
// Read together with the other two tables: entry e of the three gives the stage gains for combined
// gain 21 - e.
const uint8_t linearity_mixer[22] = {12, 12, 11, 9, 8, 7, 6, 6, 5, 0, 0,
                                     1,  0,  0,  2, 2, 1, 1, 1, 1, 0, 0};
const uint8_t linearity_vga[22] = {13, 12, 11, 11, 11, 11, 11, 10, 10, 10, 10,
                                   10, 10, 10, 10, 10, 9,  8,  7,  6,  5,  4};

constexpr int stall = rx_stall;
// The 1 MiB flash therefore has 16 sectors, numbered 0 to 15.
constexpr uint32_t flash_sector_size = 64 * 1024;

// Stores the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// The one-byte answer used for register reads and acknowledgements. A request that leaves no room
// for it is stalled.
int reply_byte(unsigned char *data, uint16_t length, uint8_t value)
{
    if (length < 1 || data == nullptr)
        return stall;
    data[0] = value;
    return 1;
}

// Cuts the reply to the length asked for: a 9-character version gives 9 bytes for a length of 255
// and 4 for a length of 4. A zero length returns 0 and is no stall.
int reply_bytes(unsigned char *data, uint16_t length, const unsigned char *bytes, size_t n)
{
    size_t k = std::min<size_t>(n, length);
    if (k > 0 && data == nullptr)
        return stall;
    memcpy(data, bytes, k);
    return (int)k;
}

} // namespace

// Sets the identity and an erased flash; the other firmware state is left as it is.
void rx_model_init(rx_model *model, const simrx_device_config *config)
{
    model->config = *config;
    // The rate list reply has room for 16 entries, so a larger count is cut here.
    if (model->config.rate_count > 16)
        model->config.rate_count = 16;
    // Kept apart from the string, so that a receiver without a serial number differs from one
    // whose serial is empty.
    model->has_serial = config->serial != nullptr;
    if (model->has_serial)
        model->serial = config->serial;
    model->version = config->version != nullptr ? config->version : "simrx 1.0";
    // The strings were copied above; clearing the pointers keeps the model from reading the
    // caller's memory later.
    model->config.serial = nullptr;
    model->config.version = nullptr;
    model->flash.assign(sim_flash_size, 0xFF);
}

// The fault check runs before the firmware, so a request made to fail changes no receiver state.
int rx_control_request(rx_model *model, uint8_t request_type, uint8_t request, uint16_t value,
                       uint16_t index, unsigned char *data, uint16_t length)
{
    // A positive count is used up one request at a time: with 2, two requests stall and the third
    // is answered. A negative count is not decremented and stalls the request for good.
    if (model->fail_times[request] != 0) {
        if (model->fail_times[request] > 0)
            model->fail_times[request]--;
        return rx_stall;
    }
    return sim_firmware_request(model, request_type, request, value, index, data, length);
}

void rx_log_request(rx_model *model, uint8_t type, uint8_t request, uint16_t value,
                    uint16_t index, const unsigned char *data, uint16_t length, int result)
{
    simrx_request r = {};
    r.request_type = type;
    r.request = request;
    r.value = value;
    r.index = index;
    r.length = length;
    r.result = result;
    // Out: the bytes sent; in: the bytes the firmware replied.
    size_t n = (type & 0x80) ? (result > 0 ? (size_t)result : 0) : length;
    // Only the logged bytes are cut to fit the entry; length and result keep their full values.
    n = std::min(n, sizeof r.data);
    if (data != nullptr && n > 0)
        memcpy(r.data, data, n);
    model->log.push_back(r);
}

// Searches the linearity tables for the row with the smallest sum of differences over the three
// stages. Stages 9, 6 and 11 match entry 6 exactly, which gives 21 - 6 = 15.
int sim_combined_gain(const rx_model *device)
{
    // Negative means never set. As soon as one stage is set, the others count as 0.
    if (device->lna < 0 && device->mixer < 0 && device->vga < 0)
        return -1;
    const int lna = std::max(device->lna, 0), mixer = std::max(device->mixer, 0),
              vga = std::max(device->vga, 0);
    int best = 0, best_distance = 1 << 30;
    for (int e = 0; e < 22; e++) {
        int d = abs(lna - linearity_lna[e]) + abs(mixer - linearity_mixer[e]) +
                abs(vga - linearity_vga[e]);
        // The strict comparison keeps the first of equally near rows, which is the higher gain.
        if (d < best_distance) {
            best_distance = d;
            best = 21 - e;
        }
    }
    return best;
}

// Never returns 0, which matters because callers divide by it to get a due time.
double sim_pacing_rate(const rx_model *device)
{
    return device->sample_rate != 0 ? (double)device->sample_rate : 20e6;
}

// Returns the bytes of the data stage, so a successful request without data returns 0. Many
// settings arrive as IN requests that carry the value in index and are acknowledged with a byte of
// 1.
int sim_firmware_request(rx_model *d, uint8_t type, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length)
{
    // Vendor requests addressed to the device, in the two directions; other types and recipients
    // are stalled.
    const bool out = type == 0x40, in = type == 0xC0;
    if (!out && !in)
        return stall;
    switch (request) {
    case 1: // receiver mode
        if (!out)
            return stall;
        // The pacing clock restarts only on the step into mode 1, so repeating the request does
        // not disturb a running stream.
        if (value == 1 && d->receiver_mode != 1) {
            d->pace_epoch = sim_clock::now();
            d->pace_samples = 0;
        }
        d->receiver_mode = value;
        return 0;
    case 2:
        if (!out)
            return stall;
        // The low byte of index picks the register, so the access stays within the 256 entries:
        // 0x0105 reaches register 5.
        d->clock_registers[index & 0xFF] = (uint8_t)value;
        return 0;
    case 3:
        return in ? reply_byte(data, length, d->clock_registers[index & 0xFF]) : stall;
    case 4:
        if (!out)
            return stall;
        d->tuner_registers[index & 0xFF] = (uint8_t)value;
        return 0;
    case 5:
        return in ? reply_byte(data, length, d->tuner_registers[index & 0xFF]) : stall;
    case 6:
        if (!out)
            return stall;
        std::fill(d->flash.begin(), d->flash.end(), 0xFF);
        return 0;
    case 7:
    case 8: {
        // value holds the upper 16 bits: value 1 with index 0x0010 is address 0x10010.
        const uint32_t address = (uint32_t)value << 16 | index;
        // 7 writes and must be OUT, 8 reads and must be IN. The sum is taken in 64 bits so it
        // cannot wrap, and a transfer may end exactly at the end of the flash.
        if ((out != (request == 7)) || (uint64_t)address + length > sim_flash_size)
            return stall;
        if (length > 0 && data == nullptr)
            return stall;
        if (request == 7)
            memcpy(d->flash.data() + address, data, length);
        else
            memcpy(data, d->flash.data() + address, length);
        return length;
    }
    case 9:
        return in ? reply_byte(data, length, d->config.board_id) : stall;
    case 10:
        if (!in)
            return stall;
        return reply_bytes(data, length, (const unsigned char *)d->version.data(),
                           d->version.size());
    case 11: {
        if (!in)
            return stall;
        // Six 32-bit words, low byte first; a shorter request gets the front of the record.
        unsigned char record[24];
        for (int i = 0; i < 6; i++)
            put_le32(record + 4 * i, d->config.partid_serialno[i]);
        return reply_bytes(data, length, record, sizeof record);
    }
    case 12: // rate by index into the list (pairs per second), or in kHz
        if (!in)
            return stall;
        // The list counts pairs while sample_rate counts single samples, hence the doubling: with
        // the default list index 0 gives 20 MSPS. An index past the list is in kHz, so 3000 gives
        // 3 MSPS.
        d->sample_rate = index < d->config.rate_count ? d->config.rates[index] * 2
                                                      : (uint32_t)index * 1000;
        return reply_byte(data, length, 1);
    case 13:
        if (!out || length != 4 || data == nullptr)
            return stall;
        d->frequency = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                       (uint32_t)data[3] << 24;
        return 4;
    case 14:
    case 15:
    case 16:
        if (!in)
            return stall;
        (request == 14 ? d->lna : request == 15 ? d->mixer : d->vga) = index;
        return reply_byte(data, length, 1);
    // Acknowledged, but the value is not kept.
    case 17:
    case 18:
        return in ? reply_byte(data, length, 1) : stall;
    case 21:
    case 23:
        if (!out)
            return stall;
        (request == 21 ? d->gpio : d->gpio_direction)[index & 0xFF] = (uint8_t)value;
        return 0;
    case 22:
        return in ? reply_byte(data, length, d->gpio[index & 0xFF]) : stall;
    case 24:
        return in ? reply_byte(data, length, d->gpio_direction[index & 0xFF]) : stall;
    case 25: {
        if (!in)
            return stall;
        unsigned char list[4 * 17];
        // Index 0 asks for the number of rates; any other index returns the list from its start,
        // four bytes a rate. A client asks for the count first to size its second request.
        if (index == 0) {
            put_le32(list, d->config.rate_count);
            return reply_bytes(data, length, list, 4);
        }
        const uint32_t n = std::min<uint32_t>(d->config.rate_count, 16);
        for (uint32_t i = 0; i < n; i++)
            put_le32(list + 4 * i, d->config.rates[i]);
        return reply_bytes(data, length, list, 4 * n);
    }
    case 26:
        if (!in)
            return stall;
        d->packing = index != 0;
        return reply_byte(data, length, 1);
    case 27:
        // Sector 15 is the last one accepted, as 16 * 65536 equals the flash size. It covers bytes
        // 983040 to 1048575.
        if (!out || (uint32_t)value * flash_sector_size >= sim_flash_size)
            return stall;
        std::fill(d->flash.begin() + value * flash_sector_size,
                  d->flash.begin() + (value + 1) * flash_sector_size, 0xFF);
        return 0;
    default:
        return stall;
    }
}

// Fills in a receiver that offers 10 and 2.5 million pairs per second and derives its identity
// from serial.
extern "C" void simrx_config_default(simrx_device_config *config, uint64_t serial)
{
    // config->serial points into this buffer, so the next call on the same thread overwrites it.
    // rx_model_init copies the string; a caller who needs two configurations at once must copy it
    // too.
    static thread_local char text[32];
    memset(config, 0, sizeof *config);
    config->vendor_id = tarvik_usb_vendor_id;
    config->product_id = tarvik_usb_product_id;
    // Ten zeros and 16 hex digits make 26 characters, so serial 0x1234 ends in 0000000000001234.
    snprintf(text, sizeof text, "0000000000%016" PRIX64, serial);
    config->serial = text;
    config->version = "simrx 1.0";
    // The same number in binary, upper half first, so that request 11 agrees with the serial
    // string.
    config->partid_serialno[4] = (uint32_t)(serial >> 32);
    config->partid_serialno[5] = (uint32_t)serial;
    config->rate_count = 2;
    config->rates[0] = 10000000;
    config->rates[1] = 2500000;
}
