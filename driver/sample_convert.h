// Unpacking of 12-bit packed samples and the conversions to int16 and float.
//
// Packed layout: little-endian 32-bit words w0 w1 w2 (12 bytes) hold eight
// samples, most significant bits first:
//
//   w0: s0[11:0] s1[11:0] s2[11:4]
//   w1: s2[3:0]  s3[11:0] s4[11:0] s5[11:8]
//   w2: s5[7:0]  s6[11:0] s7[11:0]
//
// The *_scalar functions state the rules one sample at a time and are the
// reference; the kernels in the table give the same results, many samples per
// step, built once per instruction set and chosen at run time.
#pragma once

#include <cstdint>

// Reference rules. Counts: unpack a multiple of 8, conversions any.
void unpack_samples_scalar(const uint8_t *packed, uint16_t *samples, uint32_t count);
void convert_samples_int16_scalar(const uint16_t *source, int16_t *destination, uint32_t count);
void convert_samples_float_scalar(const uint16_t *source, float *destination, uint32_t count);

struct sample_kernels {
    const char *name;
    void (*unpack)(const uint8_t *packed, uint16_t *samples, uint32_t count);
    void (*to_int16)(const uint16_t *source, int16_t *destination, uint32_t count);
    void (*to_float)(const uint16_t *source, float *destination, uint32_t count);
};

// Every kernel set this CPU can run, best last; *count receives their number.
const sample_kernels *const *sample_kernel_variants(int *count);
// The best set for this CPU, chosen once.
const sample_kernels *sample_kernels_active(void);

// Through the active kernels. unpack_samples: count a multiple of 8.
void unpack_samples(const uint8_t *packed, uint16_t *samples, uint32_t count);
// destination[i] = (source[i] - 2048) * 16 in 16-bit two's complement.
void convert_samples_int16(const uint16_t *source, int16_t *destination, uint32_t count);
// destination[i] = float(source[i] - 2048) / 2048.
void convert_samples_float(const uint16_t *source, float *destination, uint32_t count);
