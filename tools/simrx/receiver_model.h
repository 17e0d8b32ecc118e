// The receiver as the test buses emulate it: its firmware state and the
// answers to the vendor requests, the sample source and stream, request
// faults and the log of requests as they crossed the wire. The simulated
// bus (libusb replaced) and the emulated usbfs device both build on it.
// Nothing here locks: each bus guards its models with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simrx.h"

using sim_clock = std::chrono::steady_clock;

constexpr uint32_t sim_flash_size = 1 << 20;
// String descriptor indexes of the receiver.
constexpr uint8_t sim_manufacturer_string_index = 1;
constexpr uint8_t sim_product_string_index = 2;
constexpr uint8_t sim_serial_string_index = 3;
// What the firmware answers to a request it refuses: the bus stalls it.
constexpr int rx_stall = -1;

enum sim_source_kind { SOURCE_RAMP, SOURCE_FUNCTION, SOURCE_FILE, SOURCE_TONE };

struct sim_prepared_loop;

struct rx_model {
    simrx_device_config config = {};
    std::string serial;
    bool has_serial = false;
    std::string version;

    // Firmware state.
    int receiver_mode = 0;
    uint32_t frequency = 0;
    uint32_t sample_rate = 0;
    int packing = 0;
    uint8_t clock_registers[256] = {};
    uint8_t tuner_registers[256] = {};
    uint8_t gpio[256] = {};
    uint8_t gpio_direction[256] = {};
    std::vector<uint8_t> flash;
    int lna = -1, mixer = -1, vga = -1;
    double db_per_step = 2.0;
    int reference_gain = 21;

    // Sample source.
    sim_source_kind source = SOURCE_RAMP;
    simrx_source_fn source_fn = nullptr;
    void *source_user = nullptr;
    std::shared_ptr<const std::vector<uint16_t>> file;
    uint16_t tone_amplitude = 0;
    uint32_t tone_period = 2;
    uint32_t burst_interval = 0;
    simrx_completion_fn completion_fn = nullptr;
    void *completion_user = nullptr;
    // The looped file as last sent (one gain, one packing), kept so that
    // every later pass through the loop is a copy.
    std::shared_ptr<sim_prepared_loop> prepared;

    // Streaming.
    bool paced = false;
    sim_clock::time_point pace_epoch;
    uint64_t pace_samples = 0;
    bool stalled = false;
    int fail_times[256] = {};
    int64_t short_after = -1;
    uint64_t stream_index = 0;
    uint64_t samples_streamed = 0;
    uint64_t completions = 0;

    std::vector<simrx_request> log;
};

// Takes the receiver's identity and answers from config (strings copied).
void rx_model_init(rx_model *model, const simrx_device_config *config);

// The firmware's answer to a vendor request: bytes of the data stage, or
// rx_stall.
int sim_firmware_request(rx_model *model, uint8_t request_type, uint8_t request,
                         uint16_t value, uint16_t index, unsigned char *data, uint16_t length);
// A vendor request as the receiver meets it: a failure set with
// simrx_fail_request stalls it, else the firmware answers.
int rx_control_request(rx_model *model, uint8_t request_type, uint8_t request, uint16_t value,
                       uint16_t index, unsigned char *data, uint16_t length);
// Appends a request to the log; result is what libusb_control_transfer
// returned (or would have) for it.
void rx_log_request(rx_model *model, uint8_t type, uint8_t request, uint16_t value,
                    uint16_t index, const unsigned char *data, uint16_t length, int result);
// Combined linearity gain nearest to the stage gains last set, or -1.
int sim_combined_gain(const rx_model *model);
// Receiver's sample rate in samples/s for pacing (20 MSPS until set).
double sim_pacing_rate(const rx_model *model);
