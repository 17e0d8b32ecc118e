// Shared by the fuzz targets: reading settings out of the input, a check
// that stops the run with a message, standard error captured around a call,
// and reference rules written apart from the product's (parity, writers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A failed check: the message goes to the fuzzer's report, then abort() so
// libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *file, int line, const char *what);
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond))                                                                     \
            fuzz_fail(__FILE__, __LINE__, #cond);                                        \
    } while (0)

// Front of the input taken as settings; past its end every value is 0.
struct fuzz_bytes {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
    const uint8_t *rest() const { return data + (pos < size ? pos : size); }
    size_t rest_size() const { return pos < size ? size - pos : 0; }
};

// Standard error of the calls between begin and end goes to a memory file
// instead of the terminal; end returns what was written. Sanitizer reports
// keep going to the real standard error.
void stderr_capture_begin();
std::string stderr_capture_end();

// A file in memory holding bytes, readable under the returned path
// (/proc/self/fd/N) until fuzz_file_close.
std::string fuzz_file_open(const uint8_t *data, size_t size, int *fd);
void fuzz_file_close(int fd);

// Mode S parity by polynomial division, one bit at a time: the remainder of
// the first n - 3 bytes XOR the last three (0 for an undamaged message with
// plain parity).
uint32_t reference_syndrome(const uint8_t *msg, unsigned n);

// What a delivered message must be: length 7 or 14 as its format says, and
// parity valid for the format (plain: address field = address, syndrome 0,
// or for DF 11 an interrogator code below 0x50; overlaid: syndrome = address,
// not 0). ignored: the downlink formats that must never be delivered.
bool reference_message_valid(const uint8_t *msg, unsigned len, uint32_t address,
                             uint32_t ignored);

// The output of one frame in each format, from the rules as documented:
// format 0 AVR, 1 AVR-strict, 2 TKAVR, 3 Beast (rssi_mode 1 snr, 2 rms).
// Text formats without their NUL.
std::string reference_frame(int format, const uint8_t *msg, unsigned len, uint64_t timestamp,
                            unsigned samples_per_chip, unsigned level, int rssi_mode);

// The same for a message handed on in verbatim mode: the received bytes,
// which become valid with at most fec_bits bits flipped (two only in a
// 14-byte message) and then carry their address in the clear.
bool reference_verbatim_valid(const uint8_t *msg, unsigned len, uint32_t address,
                              uint32_t ignored, unsigned fec_bits);
