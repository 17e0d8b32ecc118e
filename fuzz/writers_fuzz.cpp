// Frame writers: any frame of 0..255 bytes, any timestamp, rate and level,
// written into an output area of exactly the size its output needs, must
// equal the output of the rules as documented.
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "fuzz_support.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_bytes in{data, size};
    const int format = in.u8() % OUTPUT_FORMAT_COUNT;
    settings.rssi_mode = in.u8() & 1 ? 1 : 2;
    // The sample clock stays below 2^52 (years at 24 MSPS); the low 8 bits
    // of the rate are never 0.
    const uint64_t timestamp = in.u64() & ((uint64_t(1) << 52) - 1);
    unsigned r = in.u32();
    if ((r & 0xFF) == 0)
        r |= 6;
    const unsigned level = in.u32();
    const unsigned len = in.u8();
    // Callers pass len in a wider type; only its low 8 bits count.
    const unsigned wide = len | (in.u8() & 1u) << 8;
    uint8_t msg[255] = {};
    memcpy(msg, in.rest(), in.rest_size() < len ? in.rest_size() : len);

    const std::string want =
        reference_frame(format, msg, len, timestamp, r, level, settings.rssi_mode);
    const bool text = format != FORMAT_BEAST;
    const size_t room = want.size() + (text && !want.empty() ? 1 : 0);
    // Exactly that much room, so that one byte more is a sanitizer report;
    // the message too is exactly len bytes.
    char *out = static_cast<char *>(malloc(room ? room : 1));
    uint8_t *frame = static_cast<uint8_t *>(malloc(len ? len : 1));
    memcpy(frame, msg, len);
    char *end = write_frame_format[format].write(out, frame, wide, timestamp, r, level);
    FUZZ_CHECK(end == out + want.size());
    FUZZ_CHECK(memcmp(out, want.data(), want.size()) == 0);
    if (text && !want.empty())
        FUZZ_CHECK(*end == '\0');
    free(frame);
    free(out);
    return 0;
}
