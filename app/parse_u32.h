// Number parsing for the command line.
#pragma once

#include <cstdint>

// strtoul with a 32-bit result on every platform: leading white space and a
// sign as strtoul takes them, a magnitude beyond 32 bits gives 0xFFFFFFFF, a
// minus sign negates modulo 2^32. *end as strtoul sets it.
uint32_t strtoul32(const char *text, char **end, int base);

// Parses an unsigned 32-bit number: base 10, or base 16 after "0x"/"0X" and
// base 2 after "0b"/"0B" when the text is longer than the prefix, converted
// by strtoul32. Returns 0 and sets *out when at least one character was
// converted and none is left over; otherwise -2 (TARVIK_ERROR_INVALID_PARAM)
// with *out unchanged.
int parse_u32(const char *text, uint32_t *out);

// The same with the unsigned 64-bit conversion (receiver serial numbers).
int parse_u64(const char *text, uint64_t *out);
