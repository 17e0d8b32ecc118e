// Finding, opening, listing and closing receivers.
#include <cstdlib>
#include <cstring>
#include <new>

#include "device.h"
#include "usb_ids.h"

namespace {

// Turns an attached USB receiver into a ready tarvik_device, lists the serial numbers of attached
// receivers, and takes a device apart again. Opening goes in a fixed order: libusb context,
// matching device with interface 0 claimed, rate list, packing, transfers, then mutex and
// condition variable, and a failure undoes the steps already taken. Listing works in a temporary
// context of its own but shares the descriptor and serial checks with opening. Closing stops the
// stream first, because its threads use the lock, the buffers and the context released afterwards.
constexpr uint8_t REQ_RATE_LIST = 25;
// The serial string is 26 characters: a 10-character prefix that is never
// checked, then the serial number as 16 hexadecimal digits.
constexpr int serial_string_length = 26;
constexpr int serial_prefix_length = 10;
// The rate list request carries 4 bytes per rate in a 16-bit length.
constexpr uint32_t max_rate_count = 0xFFFF / 4;

bool is_receiver(libusb_device *usb_device, libusb_device_descriptor *descriptor)
{
    return libusb_get_device_descriptor(usb_device, descriptor) == 0 &&
           descriptor->idVendor == tarvik_usb_vendor_id &&
           descriptor->idProduct == tarvik_usb_product_id;
}

// Reads the serial string; true when it is exactly 26 characters, with the
// parsed number in *serial and whether the parse consumed any character.
bool read_serial(libusb_device_handle *handle, uint8_t string_index, uint64_t *serial,
                 bool *consumed)
{
    unsigned char text[serial_string_length + 1] = {};
    int n = libusb_get_string_descriptor_ascii(handle, string_index, text, sizeof text);
    // A negative libusb error code fails this comparison too, so it needs no test of its own.
    if (n != serial_string_length)
        return false;
    text[serial_string_length] = '\0';
    // If the last 16 characters are 00000000000000FF, the number is 255 and consumed is true. If
    // the first of them cannot start a number, the result is 0 with consumed false, which is how a
    // caller tells a real zero from no number.
    const char *digits = (const char *)text + serial_prefix_length;
    char *end = nullptr;
    *serial = strtoull(digits, &end, 16);
    *consumed = end != digits;
    return true;
}

// Opens usb_device when it is the receiver asked for; null otherwise.
libusb_device_handle *try_open(libusb_device *usb_device, uint64_t serial)
{
    libusb_device_descriptor descriptor;
    if (!is_receiver(usb_device, &descriptor))
        return nullptr;
    // A receiver without a serial string cannot match a requested number, so it is ruled out
    // before being opened.
    if (serial != 0 && descriptor.iSerialNumber == 0)
        return nullptr;
    libusb_device_handle *handle = nullptr;
    if (libusb_open(usb_device, &handle) != 0)
        return nullptr;
    // Serial 0 stands for any receiver: the string is not read, and a unit with a missing or
    // malformed one is still accepted.
    if (serial != 0) {
        uint64_t found = 0;
        bool consumed = false;
        if (!read_serial(handle, descriptor.iSerialNumber, &found, &consumed) ||
            found != serial) {
            libusb_close(handle);
            return nullptr;
        }
    }
    // The claim fails, for instance, while another process holds the interface. Returning null
    // lets the scan in tarvik_open_init go on to the next receiver.
    if (libusb_set_configuration(handle, 1) != 0 || libusb_claim_interface(handle, 0) != 0) {
        libusb_close(handle);
        return nullptr;
    }
    return handle;
}

// Drops whatever list the device holds and installs two fixed rates. The count is 0 until the new
// list exists, so it never promises entries that are not there; callers detect failure by a null
// list.
void use_fallback_rates(tarvik_device *device)
{
    free(device->rates);
    device->rates = (uint32_t *)malloc(2 * sizeof(uint32_t));
    device->rate_count = 0;
    if (device->rates == nullptr)
        return;
    device->rates[0] = 10000000;
    device->rates[1] = 2500000;
    device->rate_count = 2;
}

// The receiver's own rate list, or the fallback when it does not answer.
// False only when memory ran out.
bool read_rates(tarvik_device *device)
{
    const uint8_t type = tarvik_request_in;
    unsigned char count_reply[4] = {};
    // The same request serves twice: index 0 asks for the number of rates, and an index equal to
    // that number asks for the list itself. The reply buffer starts as zeros, so bytes that a
    // short reply leaves out count as 0.
    int r = libusb_control_transfer(device->usb_handle, type, REQ_RATE_LIST, 0, 0, count_reply,
                                    sizeof count_reply, 0);
    uint32_t count = (uint32_t)count_reply[0] | (uint32_t)count_reply[1] << 8 |
                     (uint32_t)count_reply[2] << 16 | (uint32_t)count_reply[3] << 24;
    // A count that the list request cannot carry is as good as no answer.
    if (r <= 0 || count > max_rate_count) {
        use_fallback_rates(device);
        return device->rates != nullptr;
    }
    // Room for the 4-byte data stage also when the count is 0.
    const uint32_t entries = count == 0 ? 1 : count;
    // Zero-filled, so entries that a short list reply does not reach read as 0.
    device->rates = (uint32_t *)calloc(entries, sizeof(uint32_t));
    if (device->rates == nullptr)
        return false;
    device->rate_count = count;
    // The bytes are received straight into the rate array. The conversion below reads all four
    // bytes of an entry before writing that entry, so no second buffer is needed.
    unsigned char *list = (unsigned char *)device->rates;
    // The largest accepted count is 16383, which makes 65532 bytes and still fits the 16-bit
    // length.
    r = libusb_control_transfer(device->usb_handle, type, REQ_RATE_LIST, 0, (uint16_t)count, list,
                                (uint16_t)(4 * entries), 0);
    if (r <= 0) {
        use_fallback_rates(device);
        return device->rates != nullptr;
    }
    // The list arrives little-endian; turn it into host order in place.
    for (uint32_t i = 0; i < count; i++)
        device->rates[i] = (uint32_t)list[4 * i] | (uint32_t)list[4 * i + 1] << 8 |
                           (uint32_t)list[4 * i + 2] << 16 | (uint32_t)list[4 * i + 3] << 24;
    return true;
}

// The handle must be closed before its context is destroyed. Both pointers are cleared, so calling
// this again does nothing.
void release_usb(tarvik_device *device)
{
    if (device->usb_handle != nullptr) {
        libusb_release_interface(device->usb_handle, 0);
        libusb_close(device->usb_handle);
        device->usb_handle = nullptr;
    }
    if (device->usb_context != nullptr) {
        libusb_exit(device->usb_context);
        device->usb_context = nullptr;
    }
}

} // namespace

int tarvik_open(tarvik_device **device)
{
    // 0 takes the first receiver in the list that can be opened and claimed.
    return tarvik_open_init(device, 0);
}

int tarvik_open_sn(tarvik_device **device, uint64_t serial)
{
    return tarvik_open_init(device, serial);
}

int tarvik_open_init(tarvik_device **out, uint64_t serial)
{
    *out = nullptr;
    // The scan below runs only while usb_handle is null, so it depends on the braces initialising
    // the members.
    tarvik_device *device = new (std::nothrow) tarvik_device{};
    if (device == nullptr)
        return TARVIK_ERROR_NO_MEM;
    if (libusb_init(&device->usb_context) != 0) {
        delete device;
        return TARVIK_ERROR_LIBUSB;
    }

    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(device->usb_context, &list);
    if (n >= 0) {
        for (ssize_t i = 0; i < n && device->usb_handle == nullptr; i++)
            device->usb_handle = try_open(list[i], serial);
        // The 1 drops the list's reference on each device; the opened handle keeps its own
        // reference, so its device stays valid.
        libusb_free_device_list(list, 1);
    }
    if (device->usb_handle == nullptr) {
        libusb_exit(device->usb_context);
        delete device;
        return TARVIK_ERROR_NOT_FOUND;
    }

    device->streaming.store(0);
    device->stop_requested.store(0);
    device->transfers = nullptr;
    device->sample_callback = nullptr;
    // The count, size and packing must be in place before allocate_transfers, which sizes the pool
    // from them.
    device->transfer_count = tarvik_transfer_count;
    device->buffer_size = tarvik_buffer_size_unpacked;
    device->packing = 0;
    device->sample_type.store(0);

    if (!read_rates(device)) {
        release_usb(device);
        delete device;
        return TARVIK_ERROR_NO_MEM;
    }
    tarvik_set_packing(device, 0);

    // On failure allocate_transfers has already freed its partial pool, so the USB side, the rates
    // and the device remain to be released.
    if (allocate_transfers(device) != TARVIK_SUCCESS) {
        release_usb(device);
        free(device->rates);
        delete device;
        return TARVIK_ERROR_NO_MEM;
    }
    if (pthread_mutex_init(&device->consumer_lock, nullptr) != 0) {
        free_transfers(device);
        release_usb(device);
        free(device->rates);
        delete device;
        return TARVIK_ERROR_THREAD;
    }
    if (pthread_cond_init(&device->consumer_wake, nullptr) != 0) {
        pthread_mutex_destroy(&device->consumer_lock);
        free_transfers(device);
        release_usb(device);
        free(device->rates);
        delete device;
        return TARVIK_ERROR_THREAD;
    }
    *out = device;
    return TARVIK_SUCCESS;
}

int tarvik_list_devices(uint64_t *serials, int count)
{
    // Cleared before anything can fail, so after an error or a short list the unused entries are
    // 0.
    if (serials != nullptr)
        memset(serials, 0, sizeof(uint64_t) * (count > 0 ? (size_t)count : 0));
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0)
        return TARVIK_ERROR_LIBUSB;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    if (n < 0) {
        libusb_exit(context);
        return TARVIK_ERROR_NOT_FOUND;
    }
    int found = 0;
    for (ssize_t i = 0; i < n; i++) {
        // With three receivers attached and count 2, the result is 2; with a null array count is
        // ignored and the result is 3.
        if (serials != nullptr && found >= count)
            break;
        libusb_device_descriptor descriptor;
        if (!is_receiver(list[i], &descriptor) || descriptor.iSerialNumber == 0)
            continue;
        libusb_device_handle *handle = nullptr;
        // Receivers that cannot be opened are left out of both the array and the result.
        if (libusb_open(list[i], &handle) != 0)
            continue;
        uint64_t serial = 0;
        bool consumed = false;
        // A serial of 0 is listed only if digits were really parsed.
        if (read_serial(handle, descriptor.iSerialNumber, &serial, &consumed) &&
            (serial != 0 || consumed)) {
            if (serials != nullptr)
                serials[found] = serial;
            found++;
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

int tarvik_close(tarvik_device *device)
{
    if (device == nullptr)
        return TARVIK_SUCCESS;
    // The result is kept for the return value: a failed stop request does not prevent the
    // teardown. Both streaming threads have been joined by now, so the lock can be destroyed.
    const int result = tarvik_stop_rx(device);
    pthread_cond_destroy(&device->consumer_wake);
    pthread_mutex_destroy(&device->consumer_lock);
    // Transfers go before libusb_exit: they belong to the context.
    if (device->transfers != nullptr)
        free_transfers(device);
    // With an abandoned pool libusb still holds transfers on this handle and context, so both are
    // left open.
    if (!device->pool_abandoned)
        release_usb(device);
    free(device->rates);
    delete device;
    return result;
}
