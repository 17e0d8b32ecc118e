// The receiver's device node as the kernel's usbfs answers it: URB
// submission, reaping and discarding, interface claims, configuration,
// halt clears and capabilities, with the errno values the kernel gives.
// Runs on umockdev's worker thread, one ioctl at a time.
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "receiver_stream.h"
#include "usbfs_receiver_internal.h"

namespace {

// Generated in pieces of whole packed groups and whole words.
constexpr int stream_chunk = 49152;

// Setup packet fields are little-endian; combining them byte by byte works at any alignment and
// host order, so 09 04 reads as 0x0409.
uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

// Output flow on exactly while a completed URB waits: libusb polls the node
// for "writable".
void update_flow(urx_device *d)
{
    // flow_on remembers the last switch, so calls that change nothing return early and callers may
    // run this after any change to completed. Without a master descriptor there is no terminal to
    // switch.
    const bool want = !d->completed.empty();
    if (d->master_fd < 0 || want == d->flow_on)
        return;
    tcflow(d->slave_fd, want ? TCOON : TCOOFF);
    d->flow_on = want;
}

// Records the result and queues the URB for its reap. Taking it off pending is the caller's job,
// and the output flow is not touched here, so a batch can be queued before one update_flow.
void complete_urb(urx_device *d, urx_urb *u, int status, int actual_length)
{
    u->status = status;
    u->actual_length = actual_length;
    d->completed.push_back(u);
}

// The next n bytes of the receiver's stream.
void take_stream(urx_device *d, uint8_t *out, size_t n)
{
    // Refills until n bytes lie ahead of staging_pos. With 16384-byte reads one chunk of 49152
    // serves three calls, and the fourth finds nothing left and generates the next chunk.
    while (d->staging.size() - d->staging_pos < n) {
        // Drop the consumed front first, so that staging holds just the unread tail plus the new
        // chunk and does not grow with the run.
        d->staging.erase(d->staging.begin(), d->staging.begin() + (ptrdiff_t)d->staging_pos);
        d->staging_pos = 0;
        const size_t at = d->staging.size();
        d->staging.resize(at + stream_chunk);
        const sim_stream_job job = sim_stream_take(&d->model, stream_chunk);
        sim_stream_fill(job, d->staging.data() + at);
    }
    memcpy(out, d->staging.data() + d->staging_pos, n);
    d->staging_pos += n;
}

// Each run of the receiver starts its stream afresh at sample 0.
void start_run(urx_device *d)
{
    // sent is what the budget and the pacing are measured by, so both count from the start of this
    // run.
    d->sent = 0;
    d->epoch = sim_clock::now();
    // Bytes generated for an earlier run but not handed out would otherwise come ahead of the new
    // sample 0.
    d->staging.clear();
    d->staging_pos = 0;
    d->model.stream_index = 0;
}

// Builds a USB string descriptor: total length, type, then two bytes a character. The high bytes
// stay zero from the initializer, which is right for ASCII text. "Tarvik" gives 2 + 2 * 6 = 14
// bytes.
int utf16_string(const std::string &text, uint8_t *reply, uint16_t length)
{
    uint8_t d[2 + 2 * 126] = {};
    // 126 characters make 254 bytes, the largest even size the one-byte length field can hold.
    const size_t chars = std::min<size_t>(text.size(), 126);
    d[0] = (uint8_t)(2 + 2 * chars);
    d[1] = LIBUSB_DT_STRING;
    for (size_t i = 0; i < chars; i++)
        d[2 + 2 * i] = (uint8_t)text[i];
    // A short request gets a truncated copy, but the first byte still tells the full length. Hosts
    // often read just the head first to learn the size.
    const int n = std::min<int>(d[0], length);
    memcpy(reply, d, (size_t)n);
    return n;
}

// Standard GET_DESCRIPTOR: string descriptors (device and configuration
// descriptors come from sysfs). Bytes replied, or rx_stall.
int get_descriptor(urx_device *d, uint16_t value, uint16_t index, uint8_t *reply,
                   uint16_t length)
{
    const uint8_t type = (uint8_t)(value >> 8), number = (uint8_t)value;
    if (type != LIBUSB_DT_STRING)
        return rx_stall;
    // String 0 is the table of language IDs, here the single entry 0x0409, US English. It returns
    // before the log call, so it leaves no entry.
    if (number == 0) {
        const uint8_t languages[4] = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        const int n = std::min<int>(4, length);
        memcpy(reply, languages, (size_t)n);
        return n;
    }
    // Stays a stall for an unknown index, and for a serial number that is absent or configured as
    // unreadable.
    int result = rx_stall;
    if (number == sim_manufacturer_string_index)
        result = utf16_string("Tarvik", reply, length);
    else if (number == sim_product_string_index)
        result = utf16_string("Tarvik receiver", reply, length);
    else if (number == sim_serial_string_index && d->model.has_serial &&
             !d->model.config.serial_unreadable)
        result = utf16_string(d->model.serial, reply, length);
    // Logged as the simulated bus logs a string read: one entry per string.
    rx_log_request(&d->model, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, value, index, nullptr,
                   length, result == rx_stall ? LIBUSB_ERROR_PIPE : result);
    return result;
}

// A control URB: setup packet, then the data stage. Returns bytes of the
// data stage transferred, or rx_stall.
int control_request(urx_device *d, const uint8_t *setup, uint8_t *data)
{
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = le16(setup + 2), index = le16(setup + 4), length = le16(setup + 6);
    // Bits 5 and 6 of the request type tell the class; 0x40 means vendor, in either direction.
    // These go through the shared model and are logged, refused ones included.
    if ((type & 0x60) == 0x40) {
        const int mode_before = d->model.receiver_mode;
        const int r = rx_control_request(&d->model, type, request, value, index, data, length);
        rx_log_request(&d->model, type, request, value, index, data, length,
                       r == rx_stall ? LIBUSB_ERROR_PIPE : r);
        // Compares the mode before and after, so the stream restarts only on the step into mode 1.
        // Sending mode 1 again while it runs keeps the position, and a request that was stalled
        // changes nothing.
        if (mode_before != 1 && d->model.receiver_mode == 1)
            start_run(d);
        return r;
    }
    if (type == 0x80 && request == LIBUSB_REQUEST_GET_DESCRIPTOR)
        return get_descriptor(d, value, index, data, length);
    return rx_stall;
}

// Reads the ioctl's argument of `size` bytes; null on failure.
UMockdevIoctlData *argument(UMockdevIoctlClient *client, size_t size)
{
    GError *error = nullptr;
    // The argument is a pointer in the client's memory; resolving it gives a local copy of what it
    // points to. The caller owns the returned reference and must release it.
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error != nullptr) {
        fprintf(stderr, "usbfs receiver: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return data;
}

// Reads a 32-bit argument by value and releases the resolved data at once. On failure it returns 0
// with *ok false, so callers must look at *ok, as 0 is also a valid argument.
uint32_t argument_u32(UMockdevIoctlClient *client, bool *ok)
{
    UMockdevIoctlData *data = argument(client, sizeof(uint32_t));
    *ok = data != nullptr;
    uint32_t v = 0;
    if (data != nullptr) {
        memcpy(&v, data->data, sizeof v);
        g_object_unref(data);
    }
    return v;
}

// Takes one URB from the client. Refusals are answered through the ioctl itself; once accepted,
// the ioctl returns 0 and the outcome, even a stalled control request, is seen at the reap.
// Control URBs are completed at once, bulk ones join pending.
void submit(urx_device *d, UMockdevIoctlClient *client)
{
    UMockdevIoctlData *urb = argument(client, sizeof(usbdevfs_urb));
    if (urb == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb u;
    memcpy(&u, urb->data, sizeof u);
    // The two kinds of URB emulated: control on endpoint 0 and bulk IN on endpoint 1 (0x81).
    // Anything else gets EINVAL.
    const bool control = u.type == USBDEVFS_URB_TYPE_CONTROL && u.endpoint == 0;
    const bool bulk = u.type == USBDEVFS_URB_TYPE_BULK && u.endpoint == 0x81;
    int error = 0;
    if (!d->present)
        error = ENODEV;
    else if (!control && !bulk)
        error = EINVAL;
    else if (control && u.buffer_length < 8)
        error = EINVAL;
    else if (bulk && d->claimed_by != nullptr && d->claimed_by != client)
        error = EBUSY;
    // A refused URB is not yet in a queue or in the statistics, so the resolved struct is the one
    // thing to release.
    if (error != 0) {
        g_object_unref(urb);
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    // The entry takes over the urb reference and adds one on the client, since both are needed
    // until the reap. urx_drop_urb gives them back.
    urx_urb *e = new urx_urb{(UMockdevIoctlClient *)g_object_ref(client), urb,
                             urb->client_addr, u.type, u.endpoint, u.buffer_length};
    // Counted from submission to reap, so URBs that are completed but still unreaped count as
    // outstanding.
    d->stats.outstanding++;
    d->stats.max_outstanding = std::max(d->stats.max_outstanding, d->stats.outstanding);
    if (control) {
        GError *gerror = nullptr;
        UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
            urb, offsetof(usbdevfs_urb, buffer), (size_t)u.buffer_length, &gerror);
        int r = rx_stall;
        if (buffer != nullptr) {
            // The buffer holds the 8-byte setup packet followed by the data stage. The request
            // works on a copy, and just an IN reply is written back, at offset 8.
            std::vector<uint8_t> copy(buffer->data, buffer->data + u.buffer_length);
            r = control_request(d, copy.data(), copy.data() + 8);
            if (r > 0 && (copy[0] & 0x80))
                umockdev_ioctl_data_update(buffer, 8, copy.data() + 8, r);
            g_object_unref(buffer);
        } else {
            g_error_free(gerror);
        }
        // actual_length leaves out the setup packet: a 14-byte string reply reports 14, not 22. A
        // stall becomes -EPIPE with length 0.
        complete_urb(d, e, r == rx_stall ? -EPIPE : 0, r == rx_stall ? 0 : r);
    } else {
        // Bulk: the kernel claims the interface for a submission if it is free.
        d->claimed_by = client;
        d->stats.bulk_submitted++;
        d->stats.bulk_lengths.insert(u.buffer_length);
        d->pending.push_back(e);
        // max() stands for "nothing due". If it is lowered, the URB at the front waits for its
        // paced time, and whoever sleeps on urx_wake must learn of the new deadline.
        sim_clock::time_point due = sim_clock::time_point::max();
        urx_complete_ready(d, &due);
        if (due != sim_clock::time_point::max())
            urx_wake().notify_all();
    }
    // Needed for the control path; on the bulk path urx_complete_ready has already switched the
    // flow.
    update_flow(d);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands the client its oldest completed URB, without blocking. Results are written into the
// client's own struct, then that struct's address into the slot the ioctl argument points to.
void reap(urx_device *d, UMockdevIoctlClient *client)
{
    auto it = std::find_if(d->completed.begin(), d->completed.end(),
                           [client](const urx_urb *u) { return u->client == client; });
    // URBs completed before a disconnect can still be reaped; ENODEV comes once this client has
    // none left.
    if (it == d->completed.end()) {
        umockdev_ioctl_client_complete(client, -1, d->present ? EAGAIN : ENODEV);
        return;
    }
    urx_urb *u = *it;
    d->completed.erase(it);
    update_flow(d);
    // Stream bytes are drawn here and not at completion, so the data follows the order of reaping.
    // A discarded URB has length 0 and uses up no stream bytes.
    if (u->type == USBDEVFS_URB_TYPE_BULK && u->actual_length > 0) {
        GError *gerror = nullptr;
        UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
            u->urb, offsetof(usbdevfs_urb, buffer), (size_t)u->actual_length, &gerror);
        if (buffer != nullptr) {
            std::vector<uint8_t> bytes((size_t)u->actual_length);
            take_stream(d, bytes.data(), bytes.size());
            umockdev_ioctl_data_update(buffer, 0, bytes.data(), (int)bytes.size());
            g_object_unref(buffer);
        } else {
            g_error_free(gerror);
        }
    }
    umockdev_ioctl_data_update(u->urb, offsetof(usbdevfs_urb, status), (uint8_t *)&u->status,
                               sizeof u->status);
    umockdev_ioctl_data_update(u->urb, offsetof(usbdevfs_urb, actual_length),
                               (uint8_t *)&u->actual_length, sizeof u->actual_length);
    UMockdevIoctlData *slot = argument(client, sizeof(void *));
    if (slot == nullptr) {
        urx_drop_urb(u);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The client recognizes its URB by this address, so u->urb must stay alive until it is
    // written; the entry is dropped afterwards.
    umockdev_ioctl_data_set_ptr(slot, 0, u->urb);
    g_object_unref(slot);
    d->stats.outstanding--;
    urx_drop_urb(u);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Cancels a bulk URB that has not completed. It is not freed here: it moves to completed with
// -ENOENT and the client still has to reap it.
void discard(urx_device *d, UMockdevIoctlClient *client)
{
    // This ioctl passes the URB's address itself as its argument, so the value is read directly
    // and not resolved. It is compared with the address kept at submission.
    unsigned long addr = 0;
    memcpy(&addr, umockdev_ioctl_client_get_arg(client)->data, sizeof addr);
    auto it = std::find_if(d->pending.begin(), d->pending.end(), [&](const urx_urb *u) {
        return u->client == client && u->client_addr == addr;
    });
    if (it == d->pending.end()) {
        // Completed (reaped or not) or unknown: the kernel refuses.
        d->stats.discard_refused++;
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    urx_urb *u = *it;
    d->pending.erase(it);
    d->stats.discarded++;
    complete_urb(d, u, -ENOENT, 0);
    update_flow(d);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Reaping after a disconnect is promised here and kept by urx_handle_ioctl, which lets a reap
// through when the device is gone. Scatter-gather is optional so that tests can run a client both
// ways.
uint32_t capabilities(const urx_device *d)
{
    uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    if (d->options.scatter_gather)
        caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
    return caps;
}

// The answer to an ioctl that takes or returns one 32-bit value; errno or 0.
int small_request(urx_device *d, UMockdevIoctlClient *client, unsigned long request)
{
    bool ok = false;
    // This request returns a value, so it is answered before the argument is read as input below.
    if (request == USBDEVFS_GET_CAPABILITIES) {
        UMockdevIoctlData *data = argument(client, sizeof(uint32_t));
        if (data == nullptr)
            return EFAULT;
        const uint32_t caps = capabilities(d);
        umockdev_ioctl_data_update(data, 0, (uint8_t *)&caps, sizeof caps);
        g_object_unref(data);
        return 0;
    }
    const uint32_t v = argument_u32(client, &ok);
    if (!ok)
        return EFAULT;
    switch (request) {
    case USBDEVFS_SETCONFIGURATION:
        // The kernel will not change the configuration under a claim.
        if (d->claimed_by != nullptr)
            return EBUSY;
        // Configuration 1 is the sole one. The claim check above comes first and also applies to
        // the client that holds the claim.
        return v == 1 ? 0 : EINVAL;
    case USBDEVFS_CLAIMINTERFACE:
        if (v != 0)
            return ENOENT;
        if (d->claimed_by != nullptr && d->claimed_by != client)
            return EBUSY;
        // Claiming again by the holder succeeds and changes nothing. A bulk submission sets the
        // same field, so a client may hold the claim without having asked for it.
        d->claimed_by = client;
        return 0;
    case USBDEVFS_RELEASEINTERFACE:
        if (v != 0 || d->claimed_by != client)
            return EINVAL;
        d->claimed_by = nullptr;
        return 0;
    case USBDEVFS_CLEAR_HALT:
        rx_log_request(&d->model, 0x02, LIBUSB_REQUEST_CLEAR_FEATURE, 0, (uint16_t)v, nullptr,
                       0, 0);
        // The mask removes the direction bit, so 0x81 and 0x01 both pass and 0x82 gets ENOENT.
        return (v & 0x7F) == 1 ? 0 : ENOENT;
    default:
        return ENOTTY;
    }
}

} // namespace

// Works from the front of pending and stops at the first URB that may not complete, so a later one
// never overtakes it. *next_due is changed only when pacing is what holds the front back.
void urx_complete_ready(urx_device *d, sim_clock::time_point *next_due)
{
    const auto now = sim_clock::now();
    while (!d->pending.empty()) {
        urx_urb *u = d->pending.front();
        if (d->model.receiver_mode != 1 || d->paused || d->model.stalled)
            break;
        // A URB completes whole or not at all. With a budget of 100000 and URBs of 16384 bytes,
        // six complete (98304) and the seventh waits, as it would reach 114688. A negative budget
        // means no limit.
        if (d->budget >= 0 && d->sent + (uint64_t)u->length > (uint64_t)d->budget)
            break;
        if (d->paced) {
            // Packed samples take 12 bits, so two fit in three bytes; unpacked ones take two bytes
            // each.
            const double bytes_per_sample = d->model.packing ? 1.5 : 2.0;
            // Due when the URB's last byte would have been sampled, counted from the start of the
            // run so that a late completion does not delay the next ones. At 20 MSPS unpacked,
            // 16384-byte URBs fall due 409.6 µs apart.
            const double seconds =
                (double)(d->sent + (uint64_t)u->length) /
                (sim_pacing_rate(&d->model) * bytes_per_sample);
            const auto due = d->epoch + std::chrono::duration_cast<sim_clock::duration>(
                                            std::chrono::duration<double>(seconds));
            if (due > now) {
                *next_due = std::min(*next_due, due);
                break;
            }
        }
        d->pending.pop_front();
        d->sent += (uint64_t)u->length;
        d->stats.bulk_bytes += (uint64_t)u->length;
        complete_urb(d, u, 0, u->length);
    }
    update_flow(d);
}

// The URBs are moved to completed in order, with no data, so their clients can still reap them
// after the device is gone.
void urx_shut_down_urbs(urx_device *d)
{
    while (!d->pending.empty()) {
        complete_urb(d, d->pending.front(), -ESHUTDOWN, 0);
        d->pending.pop_front();
    }
}

// Gives back the two references taken in submit. The entry must already be out of its queue, or
// the queue would keep a dangling pointer.
void urx_drop_urb(urx_urb *u)
{
    g_object_unref(u->urb);
    g_object_unref(u->client);
    delete u;
}

gboolean urx_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data)
{
    urx_device *d = (urx_device *)user_data;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Held for the whole ioctl, as the functions called below use the device state without locking
    // it themselves.
    std::lock_guard<std::mutex> lock(urx_lock());
    // Only reaping is allowed once the device is gone.
    if (request == USBDEVFS_REAPURBNDELAY) {
        reap(d, client);
    } else if (!d->present) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else if (request == USBDEVFS_SUBMITURB) {
        submit(d, client);
    } else if (request == USBDEVFS_DISCARDURB) {
        discard(d, client);
    } else {
        // small_request only returns an errno and the ioctl is completed here, while reap, submit
        // and discard complete it themselves. It must be completed exactly once.
        const int error = small_request(d, client, request);
        if (error == ENOTTY)
            fprintf(stderr, "usbfs receiver: ioctl 0x%lx not emulated\n", request);
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    }
    return TRUE;
}
