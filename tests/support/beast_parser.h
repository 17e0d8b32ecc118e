// Strict reader of a Beast binary stream, for tests of anything that sends
// Beast. Every frame is 0x1A, a type byte ('1' 2 bytes, '2' 7 bytes, '3' 14
// bytes of message), six timestamp bytes, one signal byte and the message;
// inside a frame each 0x1A byte is sent twice. Anything else is a framing
// error, and the reader stops at the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct beast_frame {
    uint8_t type;        // '1', '2' or '3'
    uint64_t timestamp;  // 48-bit 12 MHz count
    uint8_t signal;
    std::vector<uint8_t> msg;
};

struct beast_parser {
    int stage = 0;           // 0: wants 0x1A; 1: wants type; 2: in the body
    uint8_t type = 0;        // of the frame being read
    bool escape = false;     // last body byte was a first 0x1A
    std::vector<uint8_t> body;
    size_t body_len = 0;     // 7 + message length
    uint64_t offset = 0;     // bytes consumed so far
    std::string error;       // set at the first framing error
    std::vector<beast_frame> frames;
};

// Feeds more bytes; frames are appended to p->frames. Returns false once a
// framing error was found (p->error says where and what).
bool beast_parser_feed(beast_parser *p, const uint8_t *data, size_t n);

// True when no error was seen and the stream ends on a frame boundary.
bool beast_parser_complete(const beast_parser *p);
