// State of the simulated bus shared by the libusb side and the control side.
// Everything here is guarded by sim_lock().
#pragma once

#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simrx.h"

using sim_clock = std::chrono::steady_clock;

constexpr uint32_t sim_flash_size = 1 << 20;
constexpr uint8_t sim_serial_string_index = 3;

enum sim_source_kind { SOURCE_RAMP, SOURCE_FUNCTION, SOURCE_FILE, SOURCE_TONE };

struct sim_device {
    int id = 0;
    simrx_device_config config = {};
    std::string serial;
    bool has_serial = false;
    std::string version;
    bool present = true;
    bool removed = false;
    int generation = 0; // bumped by a re-plug; older handles stay dead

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

    // Streaming.
    bool paced = false;
    sim_clock::time_point pace_epoch;
    uint64_t pace_samples = 0;
    bool stalled = false;
    int fail_times[256] = {};
    int64_t short_after = -1;
    int64_t fail_submit_after = -1;
    bool generating = false;
    uint64_t stream_index = 0;
    uint64_t samples_streamed = 0;
    uint64_t completions = 0;
    int in_flight = 0;

    std::vector<simrx_request> log;
};

struct sim_transfer_state {
    libusb_context *context = nullptr;
    bool in_flight = false;
    bool cancelled = false;
    bool completing = false;
};

struct libusb_context {
    bool interrupted = false;
    std::vector<libusb_transfer *> queue; // in flight, in submission order
    int handles = 0;
};

struct libusb_device {
    libusb_context *context;
    int id;
    int generation;
};

struct libusb_device_handle {
    libusb_context *context;
    int id;
    int generation;
    int in_flight;
};

std::mutex &sim_lock();
std::condition_variable &sim_wake();
// Device by number, or null; caller holds the lock.
std::shared_ptr<sim_device> sim_find(int id);
std::vector<std::shared_ptr<sim_device>> &sim_devices();
// Whether a handle still reaches its device; caller holds the lock.
bool sim_handle_alive(const libusb_device_handle *handle, const sim_device *device);
void sim_misuse(const char *what);
int &sim_open_handles();
int &sim_context_count();
// Countdown of libusb_alloc_transfer calls to the one that fails; -1 none.
int32_t &sim_alloc_failure();

// The firmware's answer to a vendor request; caller holds the lock.
int sim_firmware_request(sim_device *device, uint8_t request_type, uint8_t request,
                         uint16_t value, uint16_t index, unsigned char *data, uint16_t length);
// Combined linearity gain nearest to the stage gains last set, or -1.
int sim_combined_gain(const sim_device *device);
// Receiver's sample rate in samples/s for pacing (20 MSPS until set).
double sim_pacing_rate(const sim_device *device);
