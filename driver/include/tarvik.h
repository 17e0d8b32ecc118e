/// Tarvik receiver driver library: finding and opening the receiver over USB,
/// its vendor control requests, its configuration and the sample stream.
///
/// Every operation returns an int result code of `tarvik_error` (0 success,
/// 1 "true" for `tarvik_is_streaming`, negative errors) unless stated
/// otherwise; `tarvik_error_name` turns a code into its name. Every failed USB
/// operation is reported as TARVIK_ERROR_LIBUSB. The library has no global
/// state: each open device has its own USB context.
///
/// Threads: control operations are synchronous and may be issued from any
/// thread while streaming, including from inside the sample callback. Open,
/// close, packing changes, start and stop must not run concurrently with other
/// operations on the same device.
#ifndef TARVIK_H
#define TARVIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Opaque handle of an open receiver; allocated by `tarvik_open*`, freed by
/// `tarvik_close`.
typedef struct tarvik_device tarvik_device;

/// Result codes.
enum tarvik_error {
    TARVIK_SUCCESS = 0,
    TARVIK_TRUE = 1,
    TARVIK_ERROR_INVALID_PARAM = -2,
    TARVIK_ERROR_NOT_FOUND = -5,
    TARVIK_ERROR_BUSY = -6,
    TARVIK_ERROR_NO_MEM = -11,
    TARVIK_ERROR_LIBUSB = -1000,
    TARVIK_ERROR_THREAD = -1001,
    TARVIK_ERROR_STREAMING_THREAD_ERR = -1002,
    TARVIK_ERROR_STREAMING_STOPPED = -1003,
    TARVIK_ERROR_OTHER = -9999,
};

/// Sample types for `tarvik_set_sample_type`: what each delivered block holds.
/// n is the number of 12-bit samples in a received buffer after unpacking.
enum tarvik_sample_type {
    TARVIK_SAMPLE_FLOAT32_PAIRS = 0, ///< float32 in -1..1, count n / 2 pairs
    TARVIK_SAMPLE_FLOAT32 = 1,       ///< float32 in -1..1, count n
    TARVIK_SAMPLE_INT16_PAIRS = 2,   ///< int16 (s - 2048) * 16, count n / 2 pairs
    TARVIK_SAMPLE_INT16 = 3,         ///< int16 (s - 2048) * 16, count n
    TARVIK_SAMPLE_UINT16 = 4,        ///< uint16 words 0..4095, unpacked, count n
    TARVIK_SAMPLE_RAW = 5,           ///< the buffer as received (still packed
                                     ///< with packing on), count n
};

/// Library version; `tarvik_lib_version` fills 1, 0, 11.
typedef struct tarvik_lib_version_t {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} tarvik_lib_version_t;

/// Reply of request 11: six 32-bit words. Words 4 and 5 (`serial_no[0]`, the
/// high half, and `serial_no[1]`) are the serial number, printed "%08X%08X".
typedef struct tarvik_partid_serialno_t {
    uint32_t part_id[4];
    uint32_t serial_no[2];
} tarvik_partid_serialno_t;

/// One block of samples handed to the sample callback. Valid only during the
/// call: the data is reused for the next block.
typedef struct tarvik_transfer {
    tarvik_device *device;    ///< the device that produced the block
    void *ctx;                ///< the ctx given to tarvik_start_rx
    void *samples;            ///< element type set by `sample_type`
    int32_t sample_count;     ///< samples (pairs for the pair types)
    uint64_t dropped_samples; ///< samples lost just before this block
    int32_t sample_type;      ///< the sample type of this block
} tarvik_transfer;

/// Sample callback: runs on the library's consumer thread, one block at a
/// time. Return 0 to go on; any other value ends streaming (the device then
/// reports not streaming until `tarvik_stop_rx` returns it to idle). It may
/// issue control requests but must not call `tarvik_stop_rx`,
/// `tarvik_close` or `tarvik_set_packing`.
typedef int (*tarvik_sample_callback)(tarvik_transfer *transfer);

/// Gain tables of the combined 0..21 gain scales, stored from gain 21 down to
/// gain 0: gain g uses entry 21 - g. Values are tuner stage gain indexes.
extern const uint8_t tarvik_linearity_lna_gains[22];
extern const uint8_t tarvik_linearity_mixer_gains[22];
extern const uint8_t tarvik_linearity_vga_gains[22];
extern const uint8_t tarvik_sensitivity_lna_gains[22];
extern const uint8_t tarvik_sensitivity_mixer_gains[22];
extern const uint8_t tarvik_sensitivity_vga_gains[22];

/* ---- library ---------------------------------------------------------- */

/// Fills the version record (1, 0, 11).
void tarvik_lib_version(tarvik_lib_version_t *version);
/// Do nothing; TARVIK_SUCCESS. Present for symmetry.
int tarvik_init(void);
int tarvik_exit(void);
/// Counts the receivers on the bus with a valid 26-character serial string.
/// With `serials` not null, zeroes its `count` entries, stores each found
/// serial in order and stops after `count` receivers. Returns the number
/// counted, TARVIK_ERROR_LIBUSB or TARVIK_ERROR_NOT_FOUND.
int tarvik_list_devices(uint64_t *serials, int count);
/// Name of a result code; "tarvik unknown error" for unlisted codes.
const char *tarvik_error_name(int code);
/// "TARVIK" for 0, "Invalid Board ID" for 255, else "Unknown Board ID".
const char *tarvik_board_id_name(uint8_t board_id);

/* ---- open and close --------------------------------------------------- */

/// Opens the first receiver found. `*device` is null unless TARVIK_SUCCESS.
/// TARVIK_ERROR_NOT_FOUND when none, TARVIK_ERROR_NO_MEM, TARVIK_ERROR_LIBUSB.
int tarvik_open(tarvik_device **device);
/// Opens the receiver whose serial string (characters 10 to 25, hexadecimal)
/// equals `serial`; 0 behaves as `tarvik_open`.
int tarvik_open_sn(tarvik_device **device, uint64_t serial);
/// The work of both opens.
int tarvik_open_init(tarvik_device **device, uint64_t serial);
/// Stops streaming, releases everything and frees the record. Returns the
/// result of the stop; TARVIK_SUCCESS for a null device.
int tarvik_close(tarvik_device *device);

/* ---- register and board access (one vendor request each) ------------- */

/// Clock generator register read; `*value` is written only on success.
int tarvik_si5351c_read(tarvik_device *device, uint8_t register_number, uint8_t *value);
int tarvik_si5351c_write(tarvik_device *device, uint8_t register_number, uint8_t value);
/// Tuner register access.
int tarvik_r820t_read(tarvik_device *device, uint8_t register_number, uint8_t *value);
int tarvik_r820t_write(tarvik_device *device, uint8_t register_number, uint8_t value);
/// GPIO access; the pin is addressed as port * 32 + pin.
int tarvik_gpio_read(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t *value);
int tarvik_gpio_write(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t value);
int tarvik_gpiodir_read(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t *value);
int tarvik_gpiodir_write(tarvik_device *device, uint8_t port, uint8_t pin, uint8_t value);
/// Flash access. Write refuses addresses above 0xFFFFF with
/// TARVIK_ERROR_INVALID_PARAM without a request.
int tarvik_spiflash_erase(tarvik_device *device);
int tarvik_spiflash_erase_sector(tarvik_device *device, uint16_t sector);
int tarvik_spiflash_write(tarvik_device *device, uint32_t address, uint16_t length,
                          const unsigned char *data);
int tarvik_spiflash_read(tarvik_device *device, uint32_t address, uint16_t length,
                         unsigned char *data);
int tarvik_board_id_read(tarvik_device *device, uint8_t *value);
/// Reads the firmware version text into `version` (room for `length` bytes),
/// NUL-terminated; at most 127 characters are copied whatever `length` is.
/// Length 0 gives TARVIK_ERROR_INVALID_PARAM (after the request).
int tarvik_version_string_read(tarvik_device *device, char *version, uint8_t length);
int tarvik_board_partid_serialno_read(tarvik_device *device,
                                      tarvik_partid_serialno_t *record);

/* ---- configuration ---------------------------------------------------- */

/// Sample type of the blocks delivered from the next one on (0 to 5, see
/// `tarvik_sample_type`); above 5 or negative: TARVIK_ERROR_INVALID_PARAM.
int tarvik_set_sample_type(tarvik_device *device, int32_t sample_type);
/// len 0: stores the rate count in buffer[0]. Else copies the first len
/// supported rates (doubled for the non-pair sample types);
/// TARVIK_ERROR_INVALID_PARAM when fewer are known.
int tarvik_get_samplerates(tarvik_device *device, uint32_t *buffer, uint32_t len);
/// Below 1000000 a rate index; a listed rate is sent by its index, any other
/// in kHz. Clears a halt on the sample endpoint first.
int tarvik_set_samplerate(tarvik_device *device, uint32_t samplerate);
int tarvik_set_freq(tarvik_device *device, uint32_t freq_hz);
/// Tuner stage gains, clamped to 14, 15 and 15.
int tarvik_set_lna_gain(tarvik_device *device, uint8_t gain);
int tarvik_set_mixer_gain(tarvik_device *device, uint8_t gain);
int tarvik_set_vga_gain(tarvik_device *device, uint8_t gain);
/// Automatic gain of the stages: 0 off, 1 on.
int tarvik_set_lna_agc(tarvik_device *device, uint8_t value);
int tarvik_set_mixer_agc(tarvik_device *device, uint8_t value);
/// Combined gain 0..21 (above 21 acts as 21): switches both automatic gains
/// off, then sends VGA, mixer and LNA gains from the table; stops at the first
/// failure.
int tarvik_set_linearity_gain(tarvik_device *device, uint8_t gain);
int tarvik_set_sensitivity_gain(tarvik_device *device, uint8_t gain);
/// Antenna bias supply: 1 on, 0 off.
int tarvik_set_rf_bias(tarvik_device *device, uint8_t value);
/// 12-bit sample packing, non-zero on. TARVIK_ERROR_BUSY while streaming
/// (no request). A change reallocates the buffers; TARVIK_ERROR_NO_MEM
/// leaves the device without buffers until a later change succeeds.
int tarvik_set_packing(tarvik_device *device, uint8_t value);
/// Accepted and ignored: TARVIK_ERROR_BUSY while streaming, else success.
int tarvik_set_conversion_filter_float32(tarvik_device *device, const float *taps,
                                         int length);
int tarvik_set_conversion_filter_int16(tarvik_device *device, const int16_t *taps,
                                       int length);

/* ---- streaming -------------------------------------------------------- */

/// Switches the receiver on and starts streaming to `callback` with `ctx`.
/// TARVIK_ERROR_BUSY when already streaming or stopping, TARVIK_ERROR_OTHER
/// without buffers, TARVIK_ERROR_LIBUSB, TARVIK_ERROR_THREAD. A failed start
/// leaves the device idle.
int tarvik_start_rx(tarvik_device *device, tarvik_sample_callback callback, void *ctx);
/// Ends streaming: cancels the transfers, waits (bounded) until all have
/// completed, joins both threads, and switches the receiver off (also when
/// idle). TARVIK_ERROR_LIBUSB when the receiver-off request fails. Must not be
/// called from the sample callback.
int tarvik_stop_rx(tarvik_device *device);
/// TARVIK_TRUE while streaming and no stop was requested (by the caller, an
/// error, or the callback), else 0.
int tarvik_is_streaming(tarvik_device *device);

#ifdef __cplusplus
}
#endif

#endif
