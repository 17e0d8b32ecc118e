// Simulated Tarvik receiver: our own implementation of the libusb-1.0
// functions the driver calls, emulating receivers on a virtual bus. Link
// `tarvik_sim` (the driver built against this) and drive the bus from here.
//
// Devices are numbered by `simrx_add_device` (0, 1, ...) and stay numbered
// until `simrx_reset`. All functions are thread-safe. Sample sources run on
// the thread that handles USB events (the driver's event thread), without
// simrx's lock held (they may call simrx functions), one call at a time per
// device.
//
// The firmware answers every vendor request 1..27 as the receiver does
// (registers, GPIO, 1 MiB flash, board id, version text, part id/serial,
// rate list, rate, frequency, gains, packing). Bulk IN endpoint 0x81 completes
// transfers only while receiver mode is on (request 1 value 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct simrx_device_config {
    uint16_t vendor_id;       // default: the receiver's pair
    uint16_t product_id;
    const char *serial;       // serial string (copied); NULL: no serial index
    int serial_unreadable;    // serial index set, but reading it fails
    int refuse_open;          // libusb_open fails
    int refuse_configuration; // libusb_set_configuration fails
    int refuse_claim;         // libusb_claim_interface fails
    uint8_t board_id;         // request 9 (default 0)
    const char *version;      // request 10 text (copied; default "simrx 1.0")
    uint32_t partid_serialno[6]; // request 11 words (default: serial in 4, 5)
    uint32_t rate_count;      // request 25 list (default 2: 10000000, 2500000)
    uint32_t rates[16];
} simrx_device_config;

// Defaults for one receiver with the serial string "0000000000" + serial as
// 16 upper-case hexadecimal digits (config->serial points to storage of the
// calling thread, valid until its next call; simrx_add_device copies it).
void simrx_config_default(simrx_device_config *config, uint64_t serial);

// Plugs a receiver in at the end of the bus; returns its number.
int simrx_add_device(const simrx_device_config *config);
// Shorthand: simrx_config_default + simrx_add_device.
int simrx_add_receiver(uint64_t serial);
// Unplugs the device for good.
void simrx_remove_device(int id);
// Removes every device, clears every setting, fault and counter. Call it
// between tests, after every driver device was closed.
void simrx_reset(void);
int simrx_device_count(void);

// ---- sample source ------------------------------------------------------

// Fills `count` raw samples (12-bit codes in uint16; higher bits are masked
// off) starting at stream sample `first_index` (0 at the first bulk
// completion of the device).
typedef void (*simrx_source_fn)(uint16_t *samples, uint32_t count, uint64_t first_index,
                                void *user);

// Default source: sample i is (i * 7) & 4095 — a known ramp tests can check.
// The gain model below is not applied to it.
void simrx_set_source_ramp(int id);
// Function source; the gain model applies.
void simrx_set_source(int id, simrx_source_fn fn, void *user);
// Little-endian uint16 sample file, read whole at this call and played in a
// loop; the gain model applies. 0 on success, -1 when it cannot be read or
// is empty.
int simrx_set_source_file(int id, const char *path);
// Little-endian uint16 samples from memory (copied), played in a loop as a
// file source is.
void simrx_set_source_samples(int id, const uint16_t *samples, size_t count);
// Called before each bulk completion of the device takes its samples, on
// the thread that handles USB events, without simrx's lock held (it may
// wait there, holding that completion back): the stream index of the first
// sample and the count. NULL removes it.
typedef void (*simrx_completion_fn)(uint64_t first_index, uint32_t count, void *user);
void simrx_set_completion_hook(int id, simrx_completion_fn fn, void *user);
// Signal generator: mid-scale plus a square wave of `amplitude` codes with a
// period of `period` samples, plus, every `burst_interval` samples when that
// is not 0, a Mode S preamble (pulses of 4 x amplitude at 0, 1, 3.5 and 4.5
// microseconds at the configured rate); the gain model applies.
void simrx_set_source_tone(int id, uint16_t amplitude, uint32_t period,
                           uint32_t burst_interval);

// Gain model: deviation from 2048 is scaled by
// 10^((g - reference_gain) * db_per_step / 20), clipped to 0..4095, where g
// is the combined linearity gain (0..21) whose table row is nearest to the
// LNA/mixer/VGA gains last set. Defaults: 2.0 dB per step, reference 21.
// No scaling before the first gain was set.
void simrx_set_gain_model(int id, double db_per_step, int reference_gain);
// Combined gain g as above, or -1 when no gain was set yet.
int simrx_last_gain(int id);
// Stage gains last set by requests 14, 15, 16 (-1 if never).
void simrx_stage_gains(int id, int *lna, int *mixer, int *vga);

// ---- pacing ---------------------------------------------------------------

// 0: transfers complete as fast as they are submitted (default). 1: at the
// sample rate set by request 12 (20 MSPS until one is set).
void simrx_set_paced(int id, int paced);

// ---- faults ---------------------------------------------------------------

// Unplug: in-flight transfers end with LIBUSB_TRANSFER_NO_DEVICE, requests
// and submissions fail with LIBUSB_ERROR_NO_DEVICE, the device leaves the
// bus. Handles opened before stay dead after a re-plug.
void simrx_unplug(int id);
void simrx_replug(int id);
// Stalled endpoint: no bulk completions while on (cancellation still works).
void simrx_set_stalled(int id, int stalled);
// Request `request` fails (LIBUSB_ERROR_PIPE) the next `times` times; -1
// always, 0 clears.
void simrx_fail_request(int id, uint8_t request, int times);
// After `after` further full bulk completions, one completes with half its
// length.
void simrx_short_transfer(int id, uint32_t after);
// After `after` further successful bulk submissions, one fails with
// LIBUSB_ERROR_IO; -1 clears.
void simrx_fail_submit(int id, int32_t after);

// After `after` further successful libusb_alloc_transfer calls (any device),
// one fails; -1 clears.
void simrx_fail_alloc_transfer(int32_t after);

// ---- request log ----------------------------------------------------------

// One control request as it crossed the wire. Standard requests are logged as
// what they are: clearing a halt as type 0x02, request 1, value 0, index =
// endpoint; reading a string descriptor as type 0x80, request 6, value
// 0x0300 | string index, index 0x0409 (no data kept).
typedef struct simrx_request {
    uint8_t request_type;  // 0x40 vendor out, 0xC0 vendor in, 0x02, 0x80 standard
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;       // wLength
    int result;            // what libusb_control_transfer returned
    uint8_t data[64];      // first bytes sent (out) or replied (in)
} simrx_request;

size_t simrx_request_count(int id);
// Copies entry i; 0 on success, -1 when out of range.
int simrx_get_request(int id, size_t i, simrx_request *out);
void simrx_clear_requests(int id);

// ---- firmware state -------------------------------------------------------

int simrx_receiver_mode(int id);       // request 1 value last set
uint32_t simrx_frequency(int id);      // request 13
uint32_t simrx_sample_rate(int id);    // samples/s from request 12 (0 if unset)
int simrx_packing(int id);             // request 26 index != 0
int simrx_gpio(int id, uint8_t pin);   // value of GPIO port*32+pin
uint8_t simrx_tuner_register(int id, uint8_t reg);
const uint8_t *simrx_flash(int id);    // 1 MiB

// ---- counters for tests -----------------------------------------------------

uint64_t simrx_samples_streamed(int id); // samples delivered in full transfers
uint64_t simrx_completions(int id);      // bulk completions with data
int simrx_transfers_in_flight(int id);   // submitted, not yet taken to complete
int simrx_open_handles(void);            // handles open now, all devices
int simrx_contexts(void);                // libusb contexts alive now
// Misuse of the libusb API seen so far (freeing an in-flight transfer,
// libusb_exit or libusb_close with transfers in flight or handles open,
// submitting a transfer twice, ...); each is also written to stderr.
int simrx_misuse_count(void);

#ifdef __cplusplus
}
#endif
