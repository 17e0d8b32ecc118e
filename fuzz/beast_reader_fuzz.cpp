// The tests' Beast stream reader: any byte stream, fed whole and fed in
// pieces of any size as a socket delivers them, gives the same frames and
// the same verdict; the frames, written out again, are the stream up to the
// point the reader stopped.
#include <cstring>
#include <string>

#include "beast_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_bytes in{data, size};
    const uint8_t piece = uint8_t(1 + in.u8() % 32);
    const uint8_t *stream = in.rest();
    const size_t n = in.rest_size();

    beast_parser whole;
    const bool whole_ok = beast_parser_feed(&whole, stream, n);
    FUZZ_CHECK(whole_ok == whole.error.empty());

    beast_parser pieces;
    bool pieces_ok = true;
    for (size_t i = 0; i < n; i += piece)
        pieces_ok = beast_parser_feed(&pieces, stream + i, n - i < piece ? n - i : piece);
    FUZZ_CHECK(pieces_ok == whole_ok && pieces.error == whole.error);
    FUZZ_CHECK(pieces.frames.size() == whole.frames.size());
    FUZZ_CHECK(beast_parser_complete(&pieces) == beast_parser_complete(&whole));

    std::string again;
    for (size_t k = 0; k < whole.frames.size(); k++) {
        const beast_frame &f = whole.frames[k];
        const beast_frame &g = pieces.frames[k];
        FUZZ_CHECK(f.type == g.type && f.timestamp == g.timestamp && f.signal == g.signal &&
                   f.msg == g.msg);
        FUZZ_CHECK(f.msg.size() == (f.type == '1' ? 2u : f.type == '2' ? 7u : 14u));
        FUZZ_CHECK(f.timestamp < (uint64_t(1) << 48));
        std::string body;
        for (int i = 5; i >= 0; i--)
            body += char(uint8_t(f.timestamp >> (8 * i)));
        body += char(f.signal);
        body.append(f.msg.begin(), f.msg.end());
        again += '\x1A';
        again += char(f.type);
        for (char c : body) {
            again += c;
            if (c == '\x1A')
                again += c;
        }
    }
    // Every frame read is the stream's next bytes; a complete stream is
    // nothing else.
    FUZZ_CHECK(again.size() <= n && memcmp(again.data(), stream, again.size()) == 0);
    if (beast_parser_complete(&whole))
        FUZZ_CHECK(again.size() == n);
    return 0;
}
