/*
 * Turns a complete piece of text into a number: number_base strips a prefix, the C library
 * converts the rest, and the end pointer shows whether anything was left over.
 */
#include "parse_u32.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

static constexpr int invalid_param = -2;

// Picks the base from the prefix and the text where the digits start.
static int number_base(const char *text, const char **digits)
{
    *digits = text;
    // The tests run left to right, so short text is not read past its terminator. A bare "0x"
    // stays base 10 and fails at the x.
    if (text[0] == '0' && text[1] != '\0' && text[2] != '\0') {
        if (text[1] == 'x' || text[1] == 'X') {
            *digits = text + 2;
            return 16;
        }
        if (text[1] == 'b' || text[1] == 'B') {
            *digits = text + 2;
            return 2;
        }
    }
    return 10;
}

uint32_t strtoul32(const char *text, char **end, int base)
{
    const int saved = errno;
    errno = 0;
    const unsigned long long v = strtoull(text, end, base);
    const bool overflow = errno == ERANGE;
    errno = saved;
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    const bool negative = *p == '-';
    // strtoull has already negated modulo 2^64, which is undone here to check the range: "-5"
    // gives magnitude 5 and returns 4 294 967 291.
    const unsigned long long magnitude = negative ? 0ULL - v : v;
    if (overflow || magnitude > UINT32_MAX)
        return UINT32_MAX;
    return negative ? 0u - (uint32_t)magnitude : (uint32_t)magnitude;
}

int parse_u32(const char *text, uint32_t *out)
{
    const char *digits;
    const int base = number_base(text, &digits);
    char *end;
    const uint32_t v = strtoul32(digits, &end, base);
    // Refuses empty text and leftovers such as the "a" in "12a".
    if (end == digits || *end != '\0')
        return invalid_param;
    *out = v;
    return 0;
}

int parse_u64(const char *text, uint64_t *out)
{
    const char *digits;
    const int base = number_base(text, &digits);
    char *end;
    const unsigned long long v = strtoull(digits, &end, base);
    if (end == digits || *end != '\0')
        return invalid_param;
    *out = v;
    return 0;
}
