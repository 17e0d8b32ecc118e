// Vendor control requests on endpoint 0 and the thin operations wrapping them
// one to one (registers, GPIO, flash, board id, version, part id/serial).
#include <cstring>

#include "device.h"

namespace {

// Issues the vendor control requests and turns libusb's return values into the driver's result
// codes. Three helpers cover the transfer shapes: tarvik_vendor_out sends no data,
// tarvik_vendor_in_byte reads one byte, and data_request moves a block of known length. Most
// operations only choose a request number and place their arguments in the value and index fields;
// the version text calls libusb itself because its reply may be short. The calls block until the
// transfer ends and keep no state between them.
constexpr uint8_t request_type_out = tarvik_request_out;
constexpr uint8_t request_type_in = tarvik_request_in;

// These numbers go out on the wire and share one number space with the setting requests in
// config.cpp, so a new request must clash with neither list.
enum vendor_request : uint8_t {
    REQ_CLOCK_WRITE = 2,
    REQ_CLOCK_READ = 3,
    REQ_TUNER_WRITE = 4,
    REQ_TUNER_READ = 5,
    REQ_FLASH_ERASE = 6,
    REQ_FLASH_WRITE = 7,
    REQ_FLASH_READ = 8,
    REQ_BOARD_ID = 9,
    REQ_VERSION = 10,
    REQ_PARTID_SERIAL = 11,
    REQ_GPIO_WRITE = 21,
    REQ_GPIO_READ = 22,
    REQ_GPIODIR_WRITE = 23,
    REQ_GPIODIR_READ = 24,
    REQ_FLASH_ERASE_SECTOR = 27,
};

// The receiver's reply buffer for the version text.
constexpr int version_reply_size = 127;

// Requests that carry a data block of known length succeed only when all of
// it was transferred.
int data_request(tarvik_device *device, uint8_t type, uint8_t request, uint16_t value,
                 uint16_t index, unsigned char *data, uint16_t length)
{
    // A time-out of 0 makes libusb wait without limit.
    int r = libusb_control_transfer(device->usb_handle, type, request, value, index, data,
                                    length, 0);
    // One test covers both errors and short transfers, since libusb's negative codes are also
    // below length.
    return r < (int)length ? TARVIK_ERROR_LIBUSB : TARVIK_SUCCESS;
}

// Port 1, pin 13 gives 45. The result has to fit the 8 bits returned, which port 7, pin 31 just
// does at 255.
uint8_t pin_index(uint8_t port, uint8_t pin)
{
    return (uint8_t)(port * 32 + pin);
}

} // namespace

int tarvik_vendor_out(tarvik_device *device, uint8_t request, uint16_t value, uint16_t index)
{
    int r = libusb_control_transfer(device->usb_handle, request_type_out, request, value,
                                    index, nullptr, 0, 0);
    // libusb returns the number of data bytes moved, so with no data stage 0 is complete success.
    return r != 0 ? TARVIK_ERROR_LIBUSB : TARVIK_SUCCESS;
}

int tarvik_vendor_in_byte(tarvik_device *device, uint8_t request, uint16_t value,
                          uint16_t index, uint8_t *reply)
{
    int r = libusb_control_transfer(device->usb_handle, request_type_in, request, value, index,
                                    reply, 1, 0);
    // Zero is not a libusb error but means that no byte came, so it is refused as well.
    return r <= 0 ? TARVIK_ERROR_LIBUSB : TARVIK_SUCCESS;
}

int tarvik_si5351c_read(tarvik_device *device, uint8_t register_number, uint8_t *value)
{
    // Reading into a local keeps the caller's value unchanged on failure; the other one-byte reads
    // hand the caller's pointer straight to the transfer.
    uint8_t reply = 0;
    int r = tarvik_vendor_in_byte(device, REQ_CLOCK_READ, 0, register_number, &reply);
    if (r == TARVIK_SUCCESS)
        *value = reply;
    return r;
}

int tarvik_si5351c_write(tarvik_device *device, uint8_t register_number, uint8_t value)
{
    // Register writes put the data in the value field and the register number in the index field;
    // reads leave value at 0.
    return tarvik_vendor_out(device, REQ_CLOCK_WRITE, value, register_number);
}

int tarvik_r820t_read(tarvik_device *device, uint8_t register_number, uint8_t *value)
{
    return tarvik_vendor_in_byte(device, REQ_TUNER_READ, 0, register_number, value);
}

int tarvik_r820t_write(tarvik_device *device, uint8_t register_number, uint8_t value)
{
    return tarvik_vendor_out(device, REQ_TUNER_WRITE, value, register_number);
}

int tarvik_gpio_read(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t *value)
{
    return tarvik_vendor_in_byte(device, REQ_GPIO_READ, 0, pin_index(port, pin), value);
}

int tarvik_gpio_write(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t value)
{
    return tarvik_vendor_out(device, REQ_GPIO_WRITE, value, pin_index(port, pin));
}

int tarvik_gpiodir_read(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t *value)
{
    return tarvik_vendor_in_byte(device, REQ_GPIODIR_READ, 0, pin_index(port, pin), value);
}

int tarvik_gpiodir_write(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t value)
{
    return tarvik_vendor_out(device, REQ_GPIODIR_WRITE, value, pin_index(port, pin));
}

int tarvik_spiflash_erase(tarvik_device *device)
{
    return tarvik_vendor_out(device, REQ_FLASH_ERASE, 0, 0);
}

int tarvik_spiflash_erase_sector(tarvik_device *device, uint16_t sector)
{
    // The sector number travels in the value field, with index left at 0.
    return tarvik_vendor_out(device, REQ_FLASH_ERASE_SECTOR, sector, 0);
}

int tarvik_spiflash_write(tarvik_device *device, uint32_t address, uint16_t length,
                          const unsigned char *data)
{
    // Addresses of up to 20 bits are split over two 16-bit fields: 0x12345 goes out as value 0x1
    // and index 0x2345.
    if (address > 0xFFFFF)
        return TARVIK_ERROR_INVALID_PARAM;
    // libusb takes a non-const pointer for both directions; an out transfer
    // only reads it.
    return data_request(device, request_type_out, REQ_FLASH_WRITE, (uint16_t)(address >> 16),
                        (uint16_t)(address & 0xFFFF), const_cast<unsigned char *>(data), length);
}

int tarvik_spiflash_read(tarvik_device *device, uint32_t address, uint16_t length,
                         unsigned char *data)
{
    // The address is split as for a write, and a reply shorter than length counts as failure,
    // although part of data may have been filled by then.
    return data_request(device, request_type_in, REQ_FLASH_READ, (uint16_t)(address >> 16),
                        (uint16_t)(address & 0xFFFF), data, length);
}

int tarvik_board_id_read(tarvik_device *device, uint8_t *value)
{
    return tarvik_vendor_in_byte(device, REQ_BOARD_ID, 0, 0, value);
}

int tarvik_version_string_read(tarvik_device *device, char *version, uint8_t length)
{
    // Zeroed, so bytes the receiver did not send read as NUL.
    unsigned char reply[version_reply_size] = {};
    int r = libusb_control_transfer(device->usb_handle, request_type_in, REQ_VERSION, 0, 0,
                                    reply, version_reply_size, 0);
    // Any reply that is not an error is accepted, even an empty one, which yields an empty string.
    if (r < 0)
        return TARVIK_ERROR_LIBUSB;
    // Has to come before the subtraction below: length 0 would wrap to a huge count, be cut to 127
    // and overrun a caller with no room.
    if (length == 0)
        return TARVIK_ERROR_INVALID_PARAM;
    // Never read past the reply buffer, whatever room the caller has.
    size_t n = (size_t)length - 1;
    // Length 10 copies 9 characters plus the NUL; length 255 is cut from 254 to 127, with the NUL
    // at version[127].
    if (n > (size_t)version_reply_size)
        n = version_reply_size;
    memcpy(version, reply, n);
    version[n] = '\0';
    return TARVIK_SUCCESS;
}

int tarvik_board_partid_serialno_read(tarvik_device *device, tarvik_partid_serialno_t *record)
{
    unsigned char reply[24] = {};
    // All 24 bytes must arrive before record is touched, so a failed read leaves it as it was.
    int r = data_request(device, request_type_in, REQ_PARTID_SERIAL, 0, 0, reply, sizeof reply);
    if (r != TARVIK_SUCCESS)
        return r;
    // Each word is built from bytes, lowest first, independent of host byte order: 78 56 34 12
    // becomes 0x12345678. Widening to unsigned before the shift by 24 keeps a top byte of 0x80 or
    // more out of the sign bit of an int.
    uint32_t words[6];
    for (int i = 0; i < 6; i++)
        words[i] = (uint32_t)reply[4 * i] | (uint32_t)reply[4 * i + 1] << 8 |
                   (uint32_t)reply[4 * i + 2] << 16 | (uint32_t)reply[4 * i + 3] << 24;
    for (int i = 0; i < 4; i++)
        record->part_id[i] = words[i];
    record->serial_no[0] = words[4];
    record->serial_no[1] = words[5];
    return TARVIK_SUCCESS;
}
