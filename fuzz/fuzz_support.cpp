/*
 * Redirects standard error into a memory file, exposes byte buffers as readable paths, and works
 * out expected parity, message validity and output frames bit by bit for the fuzz targets to
 * compare against. The two descriptors below are shared state: they are opened on first use and
 * kept for the life of the process, so a capture's begin must run before its end. Validity builds
 * on the syndrome, and the verbatim check builds on validity by trying it on copies with flipped
 * bits.
 */
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int real_stderr = -1;
int capture_fd = -1;

// The fuzzer's own standard error, kept aside once so that reports still
// reach it while a call's messages are captured.
int report_fd()
{
    // The first call must come while descriptor 2 is still the original, since whatever it refers
    // to then is what gets kept.
    if (real_stderr < 0) {
        real_stderr = dup(2);
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(real_stderr)));
    }
    return real_stderr;
}

} // namespace

void fuzz_fail(const char *file, int line, const char *what)
{
    // report_fd() also fills real_stderr, so the dup2 below has a descriptor to restore even if
    // nothing was captured before.
    dprintf(report_fd(), "%s:%d: check failed: %s\n", file, line, what);
    dup2(real_stderr, 2); // the fuzzer's own report of the input follows
    abort();
}

void stderr_capture_begin()
{
    report_fd();
    fflush(stderr);
    if (capture_fd < 0)
        capture_fd = memfd_create("stderr", 0);
    FUZZ_CHECK(capture_fd >= 0);
    // Truncating does not move the file offset; without the seek, the next capture would start
    // after a hole of zero bytes.
    FUZZ_CHECK(ftruncate(capture_fd, 0) == 0);
    lseek(capture_fd, 0, SEEK_SET);
    dup2(capture_fd, 2);
}

std::string stderr_capture_end()
{
    fflush(stderr);
    dup2(real_stderr, 2);
    std::string text;
    // Descriptor 2 was a duplicate of capture_fd and shares its offset, so the current position is
    // the number of bytes written. pread then reads from 0 without moving it.
    off_t end = lseek(capture_fd, 0, SEEK_CUR);
    text.resize(static_cast<size_t>(end));
    if (end > 0)
        FUZZ_CHECK(pread(capture_fd, text.data(), text.size(), 0) == end);
    return text;
}

std::string fuzz_file_open(const uint8_t *data, size_t size, int *fd)
{
    *fd = memfd_create("input", 0);
    FUZZ_CHECK(*fd >= 0);
    size_t done = 0;
    // write may take fewer bytes than asked, so it continues from done; an empty input skips the
    // loop and gives an empty file.
    while (done < size) {
        ssize_t n = write(*fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(*fd);
}

void fuzz_file_close(int fd)
{
    close(fd);
}

uint32_t reference_syndrome(const uint8_t *msg, unsigned n)
{
    // Generator x^24 + ... (0x1FFF409), dividend: the data bits then 24 zeros.
    const uint32_t generator = 0x1FFF409u;
    // rem stays below 2^24 between steps: a shift can set bit 24, and the generator, which has
    // that bit too, clears it. n must be at least 3; for n = 7 the loop runs 32 data bits plus 24
    // zeros.
    uint32_t rem = 0;
    for (unsigned k = 0; k < 8 * (n - 3) + 24; k++) {
        uint32_t bit = k < 8 * (n - 3) ? (msg[k / 8] >> (7 - k % 8)) & 1u : 0u;
        rem = (rem << 1) | bit;
        if (rem & 0x1000000u)
            rem ^= generator;
    }
    uint32_t parity = uint32_t(msg[n - 3]) << 16 | uint32_t(msg[n - 2]) << 8 | msg[n - 1];
    return rem ^ parity;
}

bool reference_message_valid(const uint8_t *msg, unsigned len, uint32_t address,
                             uint32_t ignored)
{
    if (len != 7 && len != 14)
        return false;
    // The top five bits give the format, 0 to 31: a first byte of 0x8D is 17 and so needs 14
    // bytes. An ignored mask of 0xFF000000 rejects 24 to 31.
    const unsigned df = msg[0] >> 3;
    if ((df < 16 ? 7u : 14u) != len || ((ignored >> df) & 1u))
        return false;
    const uint32_t s = reference_syndrome(msg, len);
    if (df == 11 || df == 17 || df == 18 || df == 19) {
        uint32_t aa = uint32_t(msg[1]) << 16 | uint32_t(msg[2]) << 8 | msg[3];
        return aa != 0 && aa == address && (s == 0 || (df == 11 && s < 0x50));
    }
    // Formats 0, 4, 5, 16, 20, 21 and from 24 carry the address in the parity.
    const bool overlaid = df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21 ||
                          df >= 24;
    return overlaid && s != 0 && s == address;
}

std::string reference_frame(int format, const uint8_t *msg, unsigned len, uint64_t timestamp,
                            unsigned samples_per_chip, unsigned level, int rssi_mode)
{
    char text[24];
    std::string out;
    auto hex = [&](const char *fmt, unsigned long v) {
        snprintf(text, sizeof text, fmt, v);
        out += text;
    };
    if (format == 1 && (len == 0 || !((msg[0] >> 3) == 11 || (msg[0] >> 3) == 17 ||
                                      (msg[0] >> 3) == 18 || (msg[0] >> 3) == 19)))
        return out;
    if (format <= 2) {
        out += '*';
        for (unsigned i = 0; i < len; i++)
            hex("%02X", msg[i]);
        out += ';';
        if (format == 2) {
            hex("%08lX", uint32_t(timestamp));
            out += ';';
            hex("%02lX", samples_per_chip & 0xFF);
            out += ';';
            hex("%04lX", level & 0xFFFF);
            out += ';';
        }
        out += "\r\n";
        return out;
    }
    // Beast: the sample clock at 2r MHz as a 12 MHz count, rounded half up.
    const unsigned r = samples_per_chip & 0xFF;
    // At r = 10, timestamp 4 gives 48 / 20 = 2 remainder 8, which stays 2, while timestamp 1 gives
    // 0 remainder 12, which rounds to 1. r divides here, so it must not be 0.
    const unsigned __int128 t12 = (unsigned __int128)timestamp * 12 / (2 * r) +
                                  ((unsigned __int128)timestamp * 12 % (2 * r) * 2 >= 2 * r);
    const unsigned l = level & 0xFFFF;
    unsigned signal = rssi_mode == 2 ? l * 203 / 32768 : l / 256;
    // Clamped to one byte and never 0: in mode 2 a level of 65535 scales to 405 and becomes 255.
    signal = signal > 255 ? 255 : signal < 1 ? 1 : signal;
    std::string body;
    for (int i = 5; i >= 0; i--)
        body += char(uint8_t(t12 >> (8 * i)));
    body += char(signal);
    body.append(reinterpret_cast<const char *>(msg), len);
    out += '\x1A';
    out += len == 7 ? '2' : '3';
    // Only the body is escaped; the leading 0x1A and type byte stay single so that a reader can
    // find the frame start.
    for (char c : body) {
        out += c;
        if (c == '\x1A')
            out += c;
    }
    return out;
}

bool reference_verbatim_valid(const uint8_t *msg, unsigned len, uint32_t address,
                              uint32_t ignored, unsigned fec_bits)
{
    if (reference_message_valid(msg, len, address, ignored))
        return true;
    if (fec_bits == 0 || (len != 7 && len != 14))
        return false;
    uint8_t m[14];
    memcpy(m, msg, len);
    auto plain_valid = [&]() {
        // The format is read from the altered copy, as a flip in the first five bits changes it.
        const unsigned df = m[0] >> 3;
        return (df == 11 || df == 17 || df == 18 || df == 19) &&
               reference_message_valid(m, len, address, ignored);
    };
    auto flip = [&](unsigned k) { m[k / 8] ^= uint8_t(0x80u >> (k % 8)); };
    const unsigned bits = 8 * len;
    for (unsigned k = 0; k < bits; k++) {
        flip(k);
        bool ok = plain_valid();
        flip(k);
        if (ok)
            return true;
    }
    if (fec_bits < 2 || len != 14)
        return false;
    // Parity is linear: the syndrome of a flipped pair is the received one
    // XOR the syndromes of the two bits alone.
    uint32_t single[112];
    for (unsigned k = 0; k < bits; k++) {
        uint8_t unit[14] = {};
        unit[k / 8] = uint8_t(0x80u >> (k % 8));
        single[k] = reference_syndrome(unit, len);
    }
    const uint32_t s = reference_syndrome(msg, len);
    for (unsigned i = 0; i < bits; i++) {
        for (unsigned j = i + 1; j < bits; j++) {
            // This cheap filter spares a full division per pair. It loses no match, since the
            // plain formats of 14 bytes need a syndrome of exactly 0.
            if ((single[i] ^ single[j]) != s)
                continue;
            flip(i);
            flip(j);
            bool ok = plain_valid();
            flip(i);
            flip(j);
            if (ok)
                return true;
        }
    }
    return false;
}
