// The streaming engine: transfer pool, buffer ring, event and consumer
// threads, start and stop.
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "sample_convert.h"
#include "usb_ids.h"

namespace {

constexpr uint8_t REQ_RECEIVER_MODE = 1;
// Event-handling time-out of the event thread while streaming.
constexpr long event_timeout_us = 500000;
// How long a stop waits for cancelled transfers to come back.
constexpr int drain_timeout_s = 3;
// Buffers are 32-byte aligned for the vector kernels.
constexpr size_t buffer_alignment = 32;

void *alloc_aligned(size_t size, bool zero)
{
    size = (size + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
    void *p = aligned_alloc(buffer_alignment, size);
    if (p != nullptr && zero)
        memset(p, 0, size);
    return p;
}

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Sets stop_requested and wakes the consumer; the caller holds consumer_lock.
void request_stop_locked(tarvik_device *device)
{
    device->stop_requested.store(1);
    pthread_cond_broadcast(&device->consumer_wake);
}

void request_stop(tarvik_device *device)
{
    pthread_mutex_lock(&device->consumer_lock);
    request_stop_locked(device);
    pthread_mutex_unlock(&device->consumer_lock);
}

uint32_t in_flight(tarvik_device *device)
{
    pthread_mutex_lock(&device->consumer_lock);
    const uint32_t n = device->in_flight;
    pthread_mutex_unlock(&device->consumer_lock);
    return n;
}

// Once stop_requested is set no completion resubmits (the test and the
// resubmission share consumer_lock), so after this every transfer comes back.
void cancel_transfers(tarvik_device *device)
{
    if (device->transfers == nullptr)
        return;
    for (uint32_t i = 0; i < device->transfer_count; i++)
        if (device->transfers[i] != nullptr)
            libusb_cancel_transfer(device->transfers[i]);
}

// Handles events until every transfer handed to libusb has completed, or the
// time-out has passed. True when none is left in flight.
bool drain_transfers(tarvik_device *device)
{
    const double deadline = monotonic_seconds() + drain_timeout_s;
    while (in_flight(device) > 0) {
        if (monotonic_seconds() >= deadline)
            return false;
        timeval tv = {0, 100000};
        libusb_handle_events_timeout_completed(device->usb_context, &tv, nullptr);
    }
    return true;
}

void *transfer_threadproc(void *arg)
{
    tarvik_device *device = (tarvik_device *)arg;
    tarvik_name_thread("tarvik-event");
    tarvik_raise_thread_priority();
    while (device->streaming.load() && !device->stop_requested.load()) {
        timeval tv = {0, event_timeout_us};
        int r = libusb_handle_events_timeout_completed(device->usb_context, &tv, nullptr);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            request_stop(device);
    }
    // Stopping, by the application or by itself: bring every transfer back
    // before the thread ends, so no completion is left unprocessed.
    cancel_transfers(device);
    drain_transfers(device);
    return nullptr;
}

// Forms the block of one received buffer: the pointer and count for the
// current sample type and packing.
void form_block(tarvik_device *device, uint8_t *buffer, tarvik_transfer *block)
{
    const int32_t type = device->sample_type.load();
    const uint32_t n = tarvik_samples_per_buffer(device);
    block->sample_type = type;
    const uint16_t *source = (const uint16_t *)buffer;
    if (device->packing) {
        if (type == TARVIK_SAMPLE_RAW) {
            block->samples = buffer;
            block->sample_count = (int32_t)n;
            return;
        }
        unpack_samples(buffer, device->unpack_buffer, n);
        source = device->unpack_buffer;
    }
    switch (type) {
    case TARVIK_SAMPLE_FLOAT32_PAIRS:
    case TARVIK_SAMPLE_FLOAT32:
        convert_samples_float(source, (float *)device->output_buffer, n);
        block->samples = device->output_buffer;
        block->sample_count = (int32_t)(type == TARVIK_SAMPLE_FLOAT32_PAIRS ? n / 2 : n);
        break;
    case TARVIK_SAMPLE_INT16_PAIRS:
    case TARVIK_SAMPLE_INT16:
        convert_samples_int16(source, (int16_t *)device->output_buffer, n);
        block->samples = device->output_buffer;
        block->sample_count = (int32_t)(type == TARVIK_SAMPLE_INT16_PAIRS ? n / 2 : n);
        break;
    case TARVIK_SAMPLE_UINT16:
        block->samples = (void *)source;
        block->sample_count = (int32_t)n;
        break;
    default: // TARVIK_SAMPLE_RAW without packing: the buffer as received
        block->samples = buffer;
        block->sample_count = (int32_t)n;
        break;
    }
}

void *consumer_threadproc(void *arg)
{
    tarvik_device *device = (tarvik_device *)arg;
    tarvik_name_thread("tarvik-consumer");
    tarvik_raise_thread_priority();
    pthread_mutex_lock(&device->consumer_lock);
    while (device->streaming.load()) {
        if (device->stop_requested.load())
            break;
        while (device->ring_count == 0 && device->streaming.load() &&
               !device->stop_requested.load())
            pthread_cond_wait(&device->consumer_wake, &device->consumer_lock);
        if (!device->streaming.load() || device->stop_requested.load())
            break;
        uint8_t *buffer = device->slot_buffer[device->ring_tail];
        const uint32_t dropped = device->slot_dropped[device->ring_tail];
        device->ring_tail = (device->ring_tail + 1) % tarvik_ring_slots;
        pthread_mutex_unlock(&device->consumer_lock);

        tarvik_transfer block;
        block.device = device;
        block.ctx = device->user_ctx;
        form_block(device, buffer, &block);
        block.dropped_samples = (uint64_t)(uint32_t)block.sample_count * dropped;
        if (device->sample_callback(&block) != 0) {
            request_stop(device);
            // The event thread may be waiting in libusb for a completion.
            libusb_interrupt_event_handler(device->usb_context);
        }

        pthread_mutex_lock(&device->consumer_lock);
        device->ring_count--;
    }
    pthread_mutex_unlock(&device->consumer_lock);
    return nullptr;
}

// Transfers that did not come back stay with libusb: forget them rather than
// free or resubmit them. Start then reports the missing pool.
void abandon_pool(tarvik_device *device)
{
    device->transfers = nullptr;
    device->pool_abandoned = 1;
}

// Undoes a start that failed after `streaming` was set: brings back what
// was submitted and leaves the device idle.
int abort_start(tarvik_device *device, int result)
{
    request_stop(device);
    cancel_transfers(device);
    if (!drain_transfers(device))
        abandon_pool(device);
    device->stop_requested.store(0);
    device->streaming.store(0);
    // Receiver mode was switched on; nobody would switch it off.
    tarvik_vendor_out(device, REQ_RECEIVER_MODE, 0, 0);
    return result;
}

} // namespace

uint32_t tarvik_samples_per_buffer(const tarvik_device *device)
{
    return device->packing ? (device->buffer_size / 2 * 4) / 3 : device->buffer_size / 2;
}

int allocate_transfers(tarvik_device *device)
{
    // A new pool beside transfers libusb still holds could meet their late
    // completions; such a device only closes.
    if (device->pool_abandoned)
        return TARVIK_ERROR_NO_MEM;
    const uint32_t m = tarvik_samples_per_buffer(device);
    int result = TARVIK_ERROR_NO_MEM;
    for (uint32_t i = 0; i < tarvik_ring_slots; i++) {
        device->slot_buffer[i] = (uint8_t *)alloc_aligned(device->buffer_size, true);
        if (device->slot_buffer[i] == nullptr)
            goto fail;
    }
    device->output_buffer = alloc_aligned(4 * (size_t)m, false);
    if (device->output_buffer == nullptr)
        goto fail;
    if (device->packing) {
        device->unpack_buffer = (uint16_t *)alloc_aligned(2 * (size_t)m, false);
        if (device->unpack_buffer == nullptr)
            goto fail;
    }
    device->transfers = (libusb_transfer **)calloc(device->transfer_count, sizeof(libusb_transfer *));
    if (device->transfers == nullptr)
        goto fail;
    for (uint32_t i = 0; i < device->transfer_count; i++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        if (t == nullptr) {
            result = TARVIK_ERROR_LIBUSB;
            goto fail;
        }
        device->transfers[i] = t;
        t->buffer = (unsigned char *)alloc_aligned(device->buffer_size, false);
        if (t->buffer == nullptr)
            goto fail;
        t->dev_handle = device->usb_handle;
        t->user_data = device;
        t->type = LIBUSB_TRANSFER_TYPE_BULK;
        t->endpoint = 0;
        t->timeout = 0;
        t->length = (int)device->buffer_size;
        t->callback = nullptr;
        t->flags = 0;
        t->num_iso_packets = 0;
    }
    return TARVIK_SUCCESS;
fail:
    free_transfers(device);
    return result;
}

void free_transfers(tarvik_device *device)
{
    if (device->transfers != nullptr) {
        for (uint32_t i = 0; i < device->transfer_count; i++) {
            libusb_transfer *t = device->transfers[i];
            if (t == nullptr)
                continue;
            free(t->buffer);
            t->buffer = nullptr;
            libusb_free_transfer(t);
            device->transfers[i] = nullptr;
        }
        free(device->transfers);
    }
    device->transfers = nullptr;
    free(device->output_buffer);
    device->output_buffer = nullptr;
    free(device->unpack_buffer);
    device->unpack_buffer = nullptr;
    for (uint32_t i = 0; i < tarvik_ring_slots; i++) {
        free(device->slot_buffer[i]);
        device->slot_buffer[i] = nullptr;
    }
}

void tarvik_libusb_transfer_callback(libusb_transfer *transfer)
{
    tarvik_device *device = (tarvik_device *)transfer->user_data;
    pthread_mutex_lock(&device->consumer_lock);
    device->in_flight--;
    if (!device->streaming.load() || device->stop_requested.load()) {
        pthread_mutex_unlock(&device->consumer_lock);
        return;
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED ||
        transfer->actual_length != transfer->length) {
        request_stop_locked(device);
        pthread_mutex_unlock(&device->consumer_lock);
        return;
    }
    bool wake = false;
    if (device->ring_count < tarvik_ring_slots) {
        uint8_t *filled = transfer->buffer;
        transfer->buffer = device->slot_buffer[device->ring_head];
        device->slot_buffer[device->ring_head] = filled;
        device->slot_dropped[device->ring_head] = device->dropped_buffers;
        device->dropped_buffers = 0;
        device->ring_head = (device->ring_head + 1) % tarvik_ring_slots;
        device->ring_count++;
        wake = true;
    } else {
        device->dropped_buffers++;
    }
    // Resubmitting under the lock makes it exclusive with a stop: once stop
    // has set stop_requested, no transfer goes back to libusb.
    if (libusb_submit_transfer(transfer) == 0)
        device->in_flight++;
    else
        request_stop_locked(device);
    pthread_mutex_unlock(&device->consumer_lock);
    // After the unlock: woken under it, the consumer would run only to wait
    // for the lock again while the resubmission holds it. The consumer looks
    // at the ring under the lock, so the wake-up cannot be missed; the
    // device outlives its callbacks (a stop waits for them).
    if (wake)
        pthread_cond_signal(&device->consumer_wake);
}

int tarvik_start_rx(tarvik_device *device, tarvik_sample_callback callback, void *ctx)
{
    // Before any request: a running stream must not see its receiver mode
    // toggled or its endpoint's halt cleared under the transfers in flight.
    if (device->streaming.load() || device->stop_requested.load())
        return TARVIK_ERROR_BUSY;
    if (tarvik_vendor_out(device, REQ_RECEIVER_MODE, 0, 0) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    libusb_clear_halt(device->usb_handle, tarvik_sample_endpoint);
    if (tarvik_vendor_out(device, REQ_RECEIVER_MODE, 1, 0) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    device->dropped_buffers = 0;
    memset(device->slot_dropped, 0, sizeof device->slot_dropped);
    device->user_ctx = ctx;
    device->sample_callback = callback;
    if (device->transfers == nullptr) {
        tarvik_vendor_out(device, REQ_RECEIVER_MODE, 0, 0);
        return TARVIK_ERROR_OTHER;
    }
    device->ring_head = 0;
    device->ring_tail = 0;
    device->ring_count = 0;
    device->in_flight = 0;
    device->streaming.store(1);

    for (uint32_t i = 0; i < device->transfer_count; i++) {
        libusb_transfer *t = device->transfers[i];
        t->endpoint = tarvik_sample_endpoint;
        t->callback = tarvik_libusb_transfer_callback;
        pthread_mutex_lock(&device->consumer_lock);
        const int r = libusb_submit_transfer(t);
        if (r == 0)
            device->in_flight++;
        pthread_mutex_unlock(&device->consumer_lock);
        if (r != 0)
            return abort_start(device, TARVIK_ERROR_LIBUSB);
    }

    if (pthread_create(&device->consumer_thread, nullptr, consumer_threadproc, device) != 0)
        return abort_start(device, TARVIK_ERROR_THREAD);
    if (pthread_create(&device->event_thread, nullptr, transfer_threadproc, device) != 0) {
        request_stop(device);
        pthread_join(device->consumer_thread, nullptr);
        return abort_start(device, TARVIK_ERROR_THREAD);
    }
    return TARVIK_SUCCESS;
}

int tarvik_stop_rx(tarvik_device *device)
{
    if (device->streaming.load()) {
        request_stop(device);
        cancel_transfers(device);
        libusb_interrupt_event_handler(device->usb_context);
        // The event thread handles events until every cancelled transfer has
        // come back (or its time-out passed), then ends.
        pthread_join(device->event_thread, nullptr);
        pthread_join(device->consumer_thread, nullptr);
        const uint32_t left = in_flight(device);
        if (left > 0) {
            fprintf(stderr, "tarvik_stop_rx: %u transfers still in flight after %d s, their "
                            "buffers are kept\n", left, drain_timeout_s);
            abandon_pool(device);
        }
        device->stop_requested.store(0);
        device->streaming.store(0);
    }
    if (tarvik_vendor_out(device, REQ_RECEIVER_MODE, 0, 0) != TARVIK_SUCCESS)
        return TARVIK_ERROR_LIBUSB;
    return TARVIK_SUCCESS;
}

int tarvik_is_streaming(tarvik_device *device)
{
    return device->streaming.load() == 1 && device->stop_requested.load() == 0 ? TARVIK_TRUE : 0;
}
