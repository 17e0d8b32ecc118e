/*
 * Takes a Beast stream apart byte by byte, with all state kept in the beast_parser, so a frame or
 * a doubled 0x1A may be split across calls. beast_parser_feed moves from marker to type to body,
 * and frame_done stores the frame and returns to the marker stage. An error is final: later feeds
 * return false at once.
 */
#include "beast_parser.h"

#include <cstdio>

// Runs before the loop advances p->offset, so the offset reported is that of the bad byte itself.
static bool fail(beast_parser *p, const char *what, uint8_t b)
{
    char text[120];
    snprintf(text, sizeof text, "offset %llu: %s (byte 0x%02X)",
             (unsigned long long)p->offset, what, b);
    p->error = text;
    return false;
}

static void frame_done(beast_parser *p, uint8_t type)
{
    beast_frame f;
    f.type = type;
    f.timestamp = 0;
    // The timestamp is sent with its most significant byte first.
    for (int i = 0; i < 6; i++)
        f.timestamp = (f.timestamp << 8) | p->body[i];
    f.signal = p->body[6];
    f.msg.assign(p->body.begin() + 7, p->body.end());
    p->frames.push_back(f);
    p->stage = 0;
    p->body.clear();
}

bool beast_parser_feed(beast_parser *p, const uint8_t *data, size_t n)
{
    if (!p->error.empty())
        return false;
    for (size_t i = 0; i < n; i++, p->offset++) {
        const uint8_t b = data[i];
        switch (p->stage) {
        case 0:
            if (b != 0x1A)
                return fail(p, "frame does not start with 0x1A", b);
            p->stage = 1;
            break;
        case 1:
            if (b == '1')
                p->body_len = 7 + 2;
            else if (b == '2')
                p->body_len = 7 + 7;
            else if (b == '3')
                p->body_len = 7 + 14;
            else
                return fail(p, "unknown frame type", b);
            p->type = b;
            p->stage = 2;
            p->escape = false;
            p->body.clear();
            break;
        default:
            if (p->escape) {
                if (b != 0x1A)
                    return fail(p, "0x1A inside a frame not doubled", b);
                p->escape = false;
            } else if (b == 0x1A) {
                // Nothing is stored yet; the second 0x1A of the pair stores the one byte, so
                // body_len counts bytes after undoubling.
                p->escape = true;
                break;
            }
            p->body.push_back(b);
            if (p->body.size() == p->body_len)
                frame_done(p, p->type);
            break;
        }
    }
    return true;
}

bool beast_parser_complete(const beast_parser *p)
{
    return p->error.empty() && p->stage == 0;
}
