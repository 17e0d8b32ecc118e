// The sample-file reader (-F): a file of any length and content, at each
// rate. It decodes to the end with status 0, a short file (or the short rest
// of one) is not decoded, and the summary adds up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_input.h"
#include "fuzz_support.h"
#include "settings.h"

namespace {

constexpr size_t BLOCK_BYTES = 262144 * 2;

// The summary's "Total" and the sum of its per-format lines.
void check_summary(const std::string &text, bool none)
{
    long long sum = 0, total = -1;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        int df;
        long long count;
        if (sscanf(line.c_str(), "DF%d : %lld", &df, &count) == 2) {
            FUZZ_CHECK(df >= 0 && df < 32 && count >= 0);
            sum += count;
        }
        sscanf(line.c_str(), "Total : %lld", &total);
        at = end + 1;
    }
    FUZZ_CHECK(total == sum);
    if (none)
        FUZZ_CHECK(total == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_bytes in{data, size};
    static const uint32_t rates[3] = {12, 20, 24};
    const uint32_t rate = rates[in.u8() % 3];
    // Up to three blocks and a bit, the rest of the input repeated.
    const size_t length = in.u32() % (3 * BLOCK_BYTES + 5);
    std::vector<uint8_t> file(length);
    const size_t m = in.rest_size();
    for (size_t i = 0; i < length; i++)
        file[i] = m ? in.rest()[i % m] : 0x08;

    int fd;
    const std::string path = fuzz_file_open(file.data(), file.size(), &fd);
    free(settings.file_input);
    free(settings.stats_json);
    free(settings.stats_prometheus);
    free(settings.record_file);
    settings = adsb_settings_defaults;
    settings.mlat_freq = rate;
    settings.file_input = strdup(path.c_str());
    stderr_capture_begin();
    const int status = file_input_run();
    const std::string text = stderr_capture_end();
    fuzz_file_close(fd);
    FUZZ_CHECK(status == 0);
    check_summary(text, length < BLOCK_BYTES);
    return 0;
}
