// State of the simulated bus shared by the libusb side and the control side.
// Everything here is guarded by sim_lock().
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "receiver_model.h"
#include "simrx.h"

// One receiver on the simulated bus.
struct sim_device : rx_model {
    int id = 0;
    bool present = true;
    bool removed = false;
    int generation = 0; // bumped by a re-plug; older handles stay dead
    int64_t fail_submit_after = -1;
    bool generating = false;
    int in_flight = 0;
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
