// Sample unpacking and conversion: any buffer and count, through every
// kernel set this CPU runs, in buffers of exactly the size the count needs
// (at any alignment), must equal the scalar rules and the rules written here.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "sample_convert.h"

namespace {

// Eight 12-bit samples per three little-endian 32-bit words, read as one
// 96-bit number from its most significant bit.
uint16_t unpacked_sample(const uint8_t *packed, uint32_t i)
{
    const uint8_t *g = packed + 12 * (i / 8);
    uint32_t v = 0;
    for (uint32_t b = 12 * (i % 8); b < 12 * (i % 8) + 12; b++) {
        const uint32_t word = b / 32, within = 31 - b % 32;
        const uint8_t byte = g[4 * word + within / 8];
        v = (v << 1) | ((byte >> (within % 8)) & 1u);
    }
    return uint16_t(v);
}

// Room for exactly count values, starting offset bytes into its block.
template <typename T> T *exact(size_t count, unsigned offset, void **block)
{
    *block = malloc(count * sizeof(T) + offset);
    return reinterpret_cast<T *>(static_cast<char *>(*block) + offset);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_bytes in{data, size};
    const unsigned op = in.u8() % 3;
    const unsigned offset = in.u8() % 4 * 2; // sample buffers stay 2-aligned
    const uint32_t asked = in.u32();
    const uint8_t *payload = in.rest();
    const size_t bytes = in.rest_size();
    int variants = 0;
    const sample_kernels *const *k = sample_kernel_variants(&variants);
    FUZZ_CHECK(variants >= 1);

    if (op == 0) {
        const uint32_t groups = uint32_t(bytes / 12);
        const uint32_t count = 8 * (groups ? asked % (groups + 1) : 0);
        void *pb, *rb, *ob;
        uint8_t *packed = exact<uint8_t>(size_t(count) / 8 * 12, offset, &pb);
        memcpy(packed, payload, size_t(count) / 8 * 12);
        uint16_t *ref = exact<uint16_t>(count, 0, &rb);
        unpack_samples_scalar(packed, ref, count);
        for (uint32_t i = 0; i < count; i++)
            FUZZ_CHECK(ref[i] == unpacked_sample(packed, i));
        for (int v = 0; v < variants; v++) {
            uint16_t *out = exact<uint16_t>(count, offset, &ob);
            k[v]->unpack(packed, out, count);
            FUZZ_CHECK(memcmp(out, ref, size_t(count) * 2) == 0);
            free(ob);
        }
        free(rb);
        free(pb);
        return 0;
    }

    const uint32_t avail = uint32_t(bytes / 2);
    const uint32_t count = asked % (avail + 1);
    void *sb, *rb, *ob;
    uint16_t *source = exact<uint16_t>(count, offset, &sb);
    memcpy(source, payload, size_t(count) * 2);
    if (op == 1) {
        int16_t *ref = exact<int16_t>(count, 0, &rb);
        convert_samples_int16_scalar(source, ref, count);
        for (uint32_t i = 0; i < count; i++)
            FUZZ_CHECK(ref[i] == int16_t(uint16_t((int32_t(source[i]) - 2048) * 16)));
        for (int v = 0; v < variants; v++) {
            int16_t *out = exact<int16_t>(count, offset, &ob);
            k[v]->to_int16(source, out, count);
            FUZZ_CHECK(memcmp(out, ref, size_t(count) * 2) == 0);
            free(ob);
        }
    } else {
        float *ref = exact<float>(count, 0, &rb);
        convert_samples_float_scalar(source, ref, count);
        for (uint32_t i = 0; i < count; i++)
            FUZZ_CHECK(ref[i] == float(int32_t(source[i]) - 2048) / 2048.0f);
        for (int v = 0; v < variants; v++) {
            float *out = exact<float>(count, offset * 2, &ob);
            k[v]->to_float(source, out, count);
            FUZZ_CHECK(memcmp(out, ref, size_t(count) * 4) == 0);
            free(ob);
        }
    }
    free(rb);
    free(sb);
    return 0;
}
