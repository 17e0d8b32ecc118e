// The libusb-1.0 functions the driver calls, answered by the simulated bus:
// contexts, enumeration, handles, control requests, bulk transfers and event
// handling.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "receiver_stream.h"
#include "simrx_state.h"

namespace {

// Transfer bookkeeping sits in front of the libusb_transfer, whose iso packet
// descriptors must stay at the end.
constexpr size_t state_room = (sizeof(sim_transfer_state) + 15) / 16 * 16;

// Steps back from the public transfer to the state stored before it, so it works only for
// transfers made by libusb_alloc_transfer below. The distance is rounded up to a multiple of 16
// (17 bytes would take 32), which keeps the transfer as well aligned as the block it sits in.
sim_transfer_state *state_of(libusb_transfer *transfer)
{
    return (sim_transfer_state *)((char *)transfer - state_room);
}

// Null means no handle or no device with that number. A device that was unplugged or re-plugged is
// still returned, so callers must also check sim_handle_alive.
std::shared_ptr<sim_device> device_of(const libusb_device_handle *handle)
{
    return handle != nullptr ? sim_find(handle->id) : nullptr;
}

// A transfer of ctx's queue that may complete now, with its status; `due`
// is lowered to the time the next paced one may complete.
libusb_transfer *ready_transfer(libusb_context *ctx, sim_clock::time_point now,
                                sim_clock::time_point *due, libusb_transfer_status *status)
{
    std::vector<int> heads_seen;
    for (libusb_transfer *t : ctx->queue) {
        sim_transfer_state *s = state_of(t);
        // Cancelled transfers and those of dead devices are picked before the order and readiness
        // checks, so they can finish from anywhere in the queue, even while the endpoint is
        // stalled or receiver mode is off.
        if (s->cancelled) {
            *status = LIBUSB_TRANSFER_CANCELLED;
            return t;
        }
        std::shared_ptr<sim_device> d = device_of(t->dev_handle);
        // The device is null here once simrx_reset has emptied the bus.
        if (!d || !sim_handle_alive(t->dev_handle, d.get())) {
            *status = LIBUSB_TRANSFER_NO_DEVICE;
            return t;
        }
        // Data leaves the endpoint in submission order: only the oldest
        // transfer of each device can take the next samples.
        if (std::find(heads_seen.begin(), heads_seen.end(), d->id) != heads_seen.end())
            continue;
        // Recorded before the readiness checks, so when the oldest transfer has to wait, the later
        // ones of that device are passed over and cannot overtake it.
        heads_seen.push_back(d->id);
        if (t->endpoint != 0x81 || t->type != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        // generating is set while another thread fills a buffer with the lock released. Waiting
        // for it keeps one filling at a time per device, which the prepared loop relies on.
        if (d->receiver_mode != 1 || d->stalled || d->generating)
            continue;
        // A transfer is due when its last sample would have been received. At 10 MSPS, the first
        // 100,000 samples are due 10 ms after the epoch. If they are only collected at 100 ms, the
        // epoch moves on by 90 ms, and the next 100,000 are due at 110 ms.
        if (d->paced) {
            const uint64_t n = sim_samples_in(t->length, d->packing);
            const double seconds = (double)(d->pace_samples + n) / sim_pacing_rate(d.get());
            auto when = d->pace_epoch + std::chrono::duration_cast<sim_clock::duration>(
                                            std::chrono::duration<double>(seconds));
            if (when > now) {
                *due = std::min(*due, when);
                continue;
            }
            // Far behind (a slow consumer): the receiver does not catch up
            // with a burst, it goes on from now.
            if (now - when > std::chrono::milliseconds(50))
                d->pace_epoch += std::chrono::duration_cast<sim_clock::duration>(now - when);
        }
        *status = LIBUSB_TRANSFER_COMPLETED;
        return t;
    }
    return nullptr;
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(sim_lock());
    *ctx = new libusb_context();
    sim_context_count()++;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    if (ctx == nullptr)
        return;
    std::lock_guard<std::mutex> lock(sim_lock());
    // The context is neither freed nor uncounted in this case, so simrx_contexts goes on reporting
    // it.
    if (!ctx->queue.empty()) {
        sim_misuse("libusb_exit with transfers in flight");
        return; // kept: the transfers still point at it
    }
    if (ctx->handles > 0)
        sim_misuse("libusb_exit with handles open");
    delete ctx;
    sim_context_count()--;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::vector<libusb_device *> found;
    // Each entry records the generation at listing time, which lets libusb_open refuse an entry
    // that has gone stale through a re-plug.
    for (auto &d : sim_devices())
        if (d->present)
            found.push_back(new libusb_device{ctx, d->id, d->generation});
    // The extra zeroed slot is the null terminator that libusb_free_device_list walks to.
    libusb_device **array = (libusb_device **)calloc(found.size() + 1, sizeof(libusb_device *));
    if (array == nullptr) {
        for (libusb_device *d : found)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(found.begin(), found.end(), array);
    *list = array;
    return (ssize_t)found.size();
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (list == nullptr)
        return;
    // Entries belong to the list and carry no reference count. Open handles copied the context,
    // number and generation they need, so the list can be freed while they are in use.
    if (unref_devices)
        for (libusb_device **p = list; *p != nullptr; p++)
            delete *p;
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    // Only the device number is looked up, so an unplugged device still gives its descriptor.
    std::shared_ptr<sim_device> d = sim_find(dev->id);
    if (!d)
        return LIBUSB_ERROR_NO_DEVICE;
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d->config.vendor_id;
    desc->idProduct = d->config.product_id;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    // In USB, index 0 means there is no such string. A serial set up to be unreadable still has
    // its index here and fails only when it is read.
    desc->iSerialNumber = d->has_serial ? sim_serial_string_index : 0;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = sim_find(dev->id);
    // The generation check refuses an entry listed before a re-plug, even though the device is
    // present again.
    if (!d || !d->present || d->generation != dev->generation)
        return LIBUSB_ERROR_NO_DEVICE;
    if (d->config.refuse_open)
        return LIBUSB_ERROR_ACCESS;
    *dev_handle = new libusb_device_handle{dev->context, d->id, d->generation, 0};
    if (dev->context != nullptr)
        dev->context->handles++;
    sim_open_handles()++;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
    if (dev_handle == nullptr)
        return;
    std::lock_guard<std::mutex> lock(sim_lock());
    // The handle stays allocated and counted, so simrx_open_handles also shows the failed close.
    if (dev_handle->in_flight > 0) {
        sim_misuse("libusb_close with transfers in flight");
        return; // kept: the transfers still point at it
    }
    if (dev_handle->context != nullptr)
        dev_handle->context->handles--;
    delete dev_handle;
    sim_open_handles()--;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *dev_handle, int configuration)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d || !sim_handle_alive(dev_handle, d.get()))
        return LIBUSB_ERROR_NO_DEVICE;
    // The descriptor announces a single configuration, so 1 is the only value accepted.
    if (d->config.refuse_configuration || configuration != 1)
        return LIBUSB_ERROR_BUSY;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d || !sim_handle_alive(dev_handle, d.get()))
        return LIBUSB_ERROR_NO_DEVICE;
    if (d->config.refuse_claim || interface_number != 0)
        return LIBUSB_ERROR_BUSY;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d || !sim_handle_alive(dev_handle, d.get()))
        return LIBUSB_ERROR_NO_DEVICE;
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle,
                                                   uint8_t desc_index, unsigned char *data,
                                                   int length)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d || !sim_handle_alive(dev_handle, d.get()))
        return LIBUSB_ERROR_NO_DEVICE;
    int result;
    if (desc_index != sim_serial_string_index || !d->has_serial || d->config.serial_unreadable) {
        result = LIBUSB_ERROR_PIPE;
    } else if (length <= 0) {
        result = LIBUSB_ERROR_INVALID_PARAM;
    } else {
        // length includes the terminating zero: a 26-character serial read into 5 bytes yields 4
        // characters plus the zero and returns 4.
        const size_t n = std::min(d->serial.size(), (size_t)length - 1);
        memcpy(data, d->serial.data(), n);
        data[n] = 0;
        result = (int)n;
    }
    // On the wire: GET_DESCRIPTOR(STRING) in US English.
    rx_log_request(d.get(), 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                (uint16_t)(LIBUSB_DT_STRING << 8 | desc_index), 0x0409, nullptr, 255, result);
    return result;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength,
                                        unsigned int timeout)
{
    (void)timeout;
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d)
        return LIBUSB_ERROR_NO_DEVICE;
    int result;
    // A request on a dead handle fails but still reaches the log below, so tests can see that it
    // was tried. Nothing is logged when the device itself is gone, as its log went with it.
    if (!sim_handle_alive(dev_handle, d.get())) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else {
        result = rx_control_request(d.get(), request_type, bRequest, wValue, wIndex, data,
                                    wLength);
        if (result == rx_stall)
            result = LIBUSB_ERROR_PIPE;
    }
    rx_log_request(d.get(), request_type, bRequest, wValue, wIndex, data, wLength, result);
    // A request may have turned receiver mode on or changed the rate or packing, so waiting event
    // handlers must look at their queues again.
    sim_wake().notify_all();
    return result;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    std::shared_ptr<sim_device> d = device_of(dev_handle);
    if (!d)
        return LIBUSB_ERROR_NO_DEVICE;
    const int result = sim_handle_alive(dev_handle, d.get()) ? 0 : LIBUSB_ERROR_NO_DEVICE;
    // On the wire: CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    rx_log_request(d.get(), 0x02, 1, 0, endpoint, nullptr, 0, result);
    return result;
}

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(sim_lock());
        int32_t &countdown = sim_alloc_failure();
        // Zero means this call is the one to fail; the fault then switches itself off. Positive
        // values count successful passes, and -1 leaves allocation alone.
        if (countdown == 0) {
            countdown = -1;
            return nullptr;
        }
        if (countdown > 0)
            countdown--;
    }
    // One block holds the state, then the transfer, then its iso descriptors, so a single free
    // releases them all.
    const size_t size = state_room + sizeof(libusb_transfer) +
                        (size_t)iso_packets * sizeof(libusb_iso_packet_descriptor);
    char *block = (char *)calloc(1, size);
    if (block == nullptr)
        return nullptr;
    // Constructed in place to apply the member defaults. The type has a trivial destructor, so the
    // block can later be freed without destroying it.
    new (block) sim_transfer_state();
    libusb_transfer *t = (libusb_transfer *)(block + state_room);
    t->num_iso_packets = iso_packets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer)
{
    if (transfer == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(sim_lock());
        // in_flight is already cleared when a callback runs, so a callback may free its own
        // transfer.
        if (state_of(transfer)->in_flight) {
            sim_misuse("libusb_free_transfer of a transfer in flight");
            return; // kept: libusb would still write it
        }
    }
    // With this flag the buffer is released by free, so it must have been allocated with malloc or
    // a relative.
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        free(transfer->buffer);
    free((char *)transfer - state_room);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    sim_transfer_state *s = state_of(transfer);
    if (s->in_flight) {
        sim_misuse("libusb_submit_transfer of a transfer in flight");
        return LIBUSB_ERROR_BUSY;
    }
    libusb_device_handle *h = transfer->dev_handle;
    std::shared_ptr<sim_device> d = device_of(h);
    if (!d || !sim_handle_alive(h, d.get()))
        return LIBUSB_ERROR_NO_DEVICE;
    // Checked after the handle, so a submission on a dead handle does not use up the countdown.
    if (d->fail_submit_after == 0) {
        d->fail_submit_after = -1;
        return LIBUSB_ERROR_IO;
    }
    if (d->fail_submit_after > 0)
        d->fail_submit_after--;
    // The queue lives in the context, so without one no event handler could ever complete the
    // transfer.
    if (h->context == nullptr) {
        sim_misuse("transfer submitted on a handle of no context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    s->context = h->context;
    // All three flags are set afresh because a transfer can be submitted again after it completed
    // or was cancelled.
    s->in_flight = true;
    s->cancelled = false;
    s->completing = false;
    h->context->queue.push_back(transfer);
    h->in_flight++;
    d->in_flight++;
    sim_wake().notify_all();
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    sim_transfer_state *s = state_of(transfer);
    // Once completing is set, the buffer is being filled and the outcome is fixed. The caller gets
    // NOT_FOUND, and the callback still arrives with the original status.
    if (!s->in_flight || s->cancelled || s->completing)
        return LIBUSB_ERROR_NOT_FOUND;
    // This only marks the transfer. It stays in flight until an event handler picks it up and runs
    // its callback, so events must still be handled before it is freed.
    s->cancelled = true;
    sim_wake().notify_all();
    return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx)
{
    std::lock_guard<std::mutex> lock(sim_lock());
    // The flag stays set until an event call consumes it, so an interrupt sent before the handler
    // starts waiting is not lost.
    ctx->interrupted = true;
    sim_wake().notify_all();
}

// Waits until one transfer can complete, finishes it, runs its callback and returns, so a queue of
// several needs several calls. It also returns when interrupted, when *completed is set or when
// the time is up; a null tv counts as no waiting time.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed)
{
    std::unique_lock<std::mutex> lock(sim_lock());
    const auto deadline = sim_clock::now() + std::chrono::seconds(tv ? tv->tv_sec : 0) +
                          std::chrono::microseconds(tv ? tv->tv_usec : 0);
    for (;;) {
        if (ctx->interrupted) {
            ctx->interrupted = false;
            return LIBUSB_ERROR_INTERRUPTED;
        }
        if (completed != nullptr && *completed)
            return 0;
        const auto now = sim_clock::now();
        auto due = sim_clock::time_point::max();
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        libusb_transfer *t = ready_transfer(ctx, now, &due, &status);
        if (t != nullptr) {
            sim_transfer_state *s = state_of(t);
            // Taken off the queue while the lock is held, so no other thread handling this context
            // can pick the same transfer.
            ctx->queue.erase(std::find(ctx->queue.begin(), ctx->queue.end(), t));
            s->completing = true;
            // This reference keeps the device alive through the unlocked filling, even if
            // simrx_reset drops it from the bus.
            std::shared_ptr<sim_device> d = device_of(t->dev_handle);
            // Out of the device's queue now, though its callback is yet to run.
            if (d)
                d->in_flight--;
            t->status = status;
            t->actual_length = 0;
            if (status == LIBUSB_TRANSFER_COMPLETED) {
                // The samples are claimed under the lock and generating is set before it is
                // released. The filling runs unlocked because the hook and function sources may
                // call simrx functions, which take the same lock.
                sim_stream_job job = sim_stream_take(d.get(), t->length);
                d->generating = true;
                lock.unlock();
                sim_stream_fill(job, t->buffer);
                lock.lock();
                d->generating = false;
                t->actual_length = job.actual_length;
            }
            // Cleared before the callback runs, since callbacks commonly resubmit their transfer,
            // and libusb_submit_transfer rejects one that is in flight.
            s->in_flight = false;
            s->completing = false;
            t->dev_handle->in_flight--;
            sim_wake().notify_all();
            // The callback runs without the lock so that it can call libusb functions. It may also
            // free the transfer, so nothing touches t afterwards.
            lock.unlock();
            if (t->callback != nullptr)
                t->callback(t);
            return 0;
        }
        // Tested only after looking for a ready transfer, so a call with zero timeout still
        // delivers one that is waiting.
        if (now >= deadline)
            return 0;
        // Sleeps until the deadline or the next paced completion, whichever comes first. Any
        // wake-up just repeats the loop, so a spurious one does no harm.
        sim_wake().wait_until(lock, std::min(deadline, due));
    }
}

} // extern "C"
