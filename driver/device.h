// The device record behind the opaque tarvik_device handle, and the driver's
// internal operations shared by its source files.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tarvik.h"

// Vendor request types: device recipient, host to device / device to host.
constexpr uint8_t tarvik_request_out = 0x40;
constexpr uint8_t tarvik_request_in = 0xC0;

constexpr uint32_t tarvik_ring_slots = 12;
constexpr uint32_t tarvik_transfer_count = 16;
constexpr uint32_t tarvik_buffer_size_unpacked = 0x80000; // 262144 samples
constexpr uint32_t tarvik_buffer_size_packed = 0x48000;   // 196608 samples

// The ring between the event thread (producer) and the consumer thread:
//
//   slot:   0   1   2   3   4   5   6   7   8   9  10  11
//                 [tail ........ head)
//                   ^ being processed (still counted in ring_count)
//
// A completed transfer swaps its buffer with slot_buffer[ring_head]; the
// transfer goes back to the receiver with the slot's consumed buffer. When
// ring_count is 12 the received data is discarded and counted in
// dropped_buffers; the next queued slot carries that count in slot_dropped.
struct tarvik_device {
    libusb_context *usb_context;
    libusb_device_handle *usb_handle;
    libusb_transfer **transfers;
    tarvik_sample_callback sample_callback;
    std::atomic<int32_t> streaming;
    std::atomic<int32_t> stop_requested;
    pthread_t event_thread;
    pthread_t consumer_thread;
    pthread_cond_t consumer_wake;
    pthread_mutex_t consumer_lock;
    uint32_t rate_count;
    uint32_t *rates;
    uint32_t transfer_count;
    uint32_t buffer_size;
    uint32_t dropped_buffers;
    uint32_t slot_dropped[tarvik_ring_slots];
    uint8_t *slot_buffer[tarvik_ring_slots];
    uint32_t ring_head;
    uint32_t ring_tail;
    uint32_t ring_count;
    void *output_buffer;
    uint16_t *unpack_buffer;
    int32_t packing;
    void *user_ctx;
    std::atomic<int32_t> sample_type;

    // Transfers handed to libusb and not yet completed; under consumer_lock.
    uint32_t in_flight;
    // Set when transfers did not come back after a stop's time-out: they,
    // their buffers, the handle and the context are never released, since
    // libusb may still write them.
    int32_t pool_abandoned;
};

// Samples in one received buffer for the current buffer size and packing.
uint32_t tarvik_samples_per_buffer(const tarvik_device *device);

// Pool and buffers for the current buffer_size and packing. TARVIK_SUCCESS,
// TARVIK_ERROR_NO_MEM or TARVIK_ERROR_LIBUSB; on failure nothing stays
// allocated and transfers is null. Never while streaming.
int allocate_transfers(tarvik_device *device);
void free_transfers(tarvik_device *device);
// Completion function of every bulk transfer; runs on the event thread.
void tarvik_libusb_transfer_callback(libusb_transfer *transfer);

// Vendor control requests. Out without data: TARVIK_SUCCESS when libusb
// returns 0. In with a one-byte reply: success when it returns more than 0.
int tarvik_vendor_out(tarvik_device *device, uint8_t request, uint16_t value, uint16_t index);
int tarvik_vendor_in_byte(tarvik_device *device, uint8_t request, uint16_t value,
                          uint16_t index, uint8_t *reply);

// Raises the calling thread to the highest normal priority when permitted.
void tarvik_raise_thread_priority(void);
// Names the calling thread (at most 15 characters): "tarvik-event",
// "tarvik-consumer".
void tarvik_name_thread(const char *name);
