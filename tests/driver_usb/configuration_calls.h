// Every configuration and register call of the driver, made once each on an
// open receiver, and the requests they send in one printable form: the
// simulated bus and the emulated usbfs device log the same calls, and the
// two logs must agree.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "simrx.h"
#include "tarvik.h"

// Holds a fixed table of driver calls and a formatter that turns logged requests into text. A
// runner opens one receiver, then for each entry clears the request log, makes the call and
// formats what was logged. Both runners walk the table in the same order on one open device, so
// any state an entry leaves behind is there for the next entry in both runs. The text is compared
// exactly, so a change to the table or the format must reach both programs.
struct configuration_call {
    // Printed with the result as "= name result", the key under which the usbfs test finds the
    // simulated log. Two entries with the same name and result would merge there and fail its
    // count check.
    const char *name;
    // A plain function pointer, so the lambdas capture nothing and keep their arguments and
    // buffers inside.
    int (*call)(tarvik_device *device);
};

inline const configuration_call configuration_calls[] = {
    {"samplerate 12 MSPS", [](tarvik_device *d) { return tarvik_set_samplerate(d, 12000000); }},
    {"samplerate 20 MSPS (listed)",
     [](tarvik_device *d) { return tarvik_set_samplerate(d, 20000000); }},
    {"samplerate index 1", [](tarvik_device *d) { return tarvik_set_samplerate(d, 1); }},
    {"frequency", [](tarvik_device *d) { return tarvik_set_freq(d, 1090000000); }},
    {"LNA gain", [](tarvik_device *d) { return tarvik_set_lna_gain(d, 20); }},
    {"mixer gain", [](tarvik_device *d) { return tarvik_set_mixer_gain(d, 9); }},
    {"VGA gain", [](tarvik_device *d) { return tarvik_set_vga_gain(d, 20); }},
    {"LNA AGC", [](tarvik_device *d) { return tarvik_set_lna_agc(d, 1); }},
    {"mixer AGC", [](tarvik_device *d) { return tarvik_set_mixer_agc(d, 0); }},
    {"linearity gain 21", [](tarvik_device *d) { return tarvik_set_linearity_gain(d, 21); }},
    {"linearity gain 0", [](tarvik_device *d) { return tarvik_set_linearity_gain(d, 0); }},
    {"sensitivity gain 12", [](tarvik_device *d) { return tarvik_set_sensitivity_gain(d, 12); }},
    {"bias on", [](tarvik_device *d) { return tarvik_set_rf_bias(d, 1); }},
    {"bias off", [](tarvik_device *d) { return tarvik_set_rf_bias(d, 0); }},
    {"packing on", [](tarvik_device *d) { return tarvik_set_packing(d, 1); }},
    {"packing off", [](tarvik_device *d) { return tarvik_set_packing(d, 0); }},
    {"clock write", [](tarvik_device *d) { return tarvik_si5351c_write(d, 3, 0x77); }},
    {"clock read",
     [](tarvik_device *d) {
         // The value read is dropped here; the comparison sees it as the data bytes of the logged
         // request.
         uint8_t v;
         return tarvik_si5351c_read(d, 3, &v);
     }},
    {"tuner write", [](tarvik_device *d) { return tarvik_r820t_write(d, 26, 0x5A); }},
    {"tuner read",
     [](tarvik_device *d) {
         uint8_t v;
         return tarvik_r820t_read(d, 26, &v);
     }},
    {"GPIO write", [](tarvik_device *d) { return tarvik_gpio_write(d, 2, 5, 1); }},
    {"GPIO read",
     [](tarvik_device *d) {
         uint8_t v;
         return tarvik_gpio_read(d, 1, 13, &v);
     }},
    {"GPIO direction write", [](tarvik_device *d) { return tarvik_gpiodir_write(d, 2, 5, 1); }},
    {"GPIO direction read",
     [](tarvik_device *d) {
         uint8_t v;
         return tarvik_gpiodir_read(d, 2, 5, &v);
     }},
    {"flash sector erase", [](tarvik_device *d) { return tarvik_spiflash_erase_sector(d, 1); }},
    {"flash write",
     [](tarvik_device *d) {
         // Five different bytes, so a swapped or missing one shows in the log.
         const unsigned char data[5] = {1, 2, 3, 4, 5};
         return tarvik_spiflash_write(d, 0x10200, 5, data);
     }},
    {"flash read",
     [](tarvik_device *d) {
         unsigned char data[5];
         return tarvik_spiflash_read(d, 0x10200, 5, data);
     }},
    {"flash erase", [](tarvik_device *d) { return tarvik_spiflash_erase(d); }},
    {"board id",
     [](tarvik_device *d) {
         uint8_t v;
         return tarvik_board_id_read(d, &v);
     }},
    {"version",
     [](tarvik_device *d) {
         char text[64];
         return tarvik_version_string_read(d, text, sizeof text);
     }},
    {"part id and serial",
     [](tarvik_device *d) {
         tarvik_partid_serialno_t record;
         return tarvik_board_partid_serialno_read(d, &record);
     }},
    {"stop while idle", [](tarvik_device *d) { return tarvik_stop_rx(d); }},
};

// The configuration requests of a log (vendor requests and halt clears) as
// one line each: type, request, value, index, length, result, data.
inline std::string format_configuration_requests(const std::vector<simrx_request> &log)
{
    // Stays empty when nothing matches, leaving a call's entry with its header alone.
    std::string out;
    for (const simrx_request &r : log) {
        // Other types, such as standard device reads (0x80), are left out and cannot make the logs
        // differ.
        if (r.request_type != 0x40 && r.request_type != 0xC0 && r.request_type != 0x02)
            continue;
        char line[128];
        snprintf(line, sizeof line, "%02X %u %04X %04X %u %d ", r.request_type, r.request,
                 r.value, r.index, r.length, r.result);
        out += line;
        // Bit 7 marks a read, which shows only what arrived: length 64 with result 24 prints 24
        // bytes, a negative result none. A write shows its full length even if it failed.
        const size_t n = (r.request_type & 0x80) ? (r.result > 0 ? (size_t)r.result : 0)
                                                 : (size_t)r.length;
        // Data beyond the record's array is cut, while the length printed above stays whole.
        for (size_t i = 0; i < n && i < sizeof r.data; i++) {
            snprintf(line, sizeof line, "%02X", r.data[i]);
            out += line;
        }
        // Ends the line even without data. Lines start with hex digits, never "= ", so the test
        // cannot take one for a header.
        out += "\n";
    }
    return out;
}
