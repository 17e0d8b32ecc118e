// The command line: any argument vector (the input split at NUL bytes).
// Either the program reports an argument error (or writes the help text), or
// every setting is inside its documented range and every listener and push
// client is opened with the port and host its argument names. No socket is
// opened: the two openers are replaced.
#include <getopt.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "settings.h"
#include "write_frame.h"

namespace {

int opened;

// The number at the start of text (after white space and a plus sign) read
// as decimal, and with a 0x or 0b prefix as hexadecimal or binary;
// saturating. False when there is no digit or a minus sign.
bool leading_numbers(const char *text, uint64_t *decimal, uint64_t *prefixed)
{
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    if (*text == '-')
        return false;
    if (*text == '+')
        text++;
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    auto read = [](const char *t, unsigned base) {
        uint64_t v = 0;
        for (;; t++) {
            unsigned d;
            if (isdigit(static_cast<unsigned char>(*t)))
                d = unsigned(*t - '0');
            else if (isxdigit(static_cast<unsigned char>(*t)))
                d = unsigned(tolower(*t) - 'a' + 10);
            else
                break;
            if (d >= base)
                break;
            v = v > (UINT64_MAX - d) / base ? UINT64_MAX : v * base + d;
        }
        return v;
    };
    *decimal = read(text, 10);
    *prefixed = *decimal;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        *prefixed = read(text + 2, 16);
    if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        *prefixed = read(text + 2, 2);
    return true;
}

// A port opened from text must be the number written there, 1..65535.
void check_port(const char *text, uint16_t port)
{
    uint64_t decimal, prefixed;
    FUZZ_CHECK(leading_numbers(text, &decimal, &prefixed));
    FUZZ_CHECK(port == decimal || port == prefixed);
    FUZZ_CHECK(port >= 1);
}

int open_listener(uint16_t port, int format)
{
    FUZZ_CHECK(format >= 0 && format < OUTPUT_FORMAT_COUNT && optarg != nullptr);
    check_port(optarg, port);
    return 1000 + opened++;
}

// host:port[:format]: the host as written (no longer than 99 characters), the
// port as written or the default. (An empty host reads no port.)
int open_push_client(const char *host, uint16_t port, int format)
{
    FUZZ_CHECK(format >= 0 && format < OUTPUT_FORMAT_COUNT && optarg != nullptr);
    const size_t h = strlen(host);
    FUZZ_CHECK(h <= 99 && strncmp(optarg, host, h) == 0);
    const char next = optarg[h];
    FUZZ_CHECK(next == ':' || next == '\'' || next == '\0');
    uint64_t decimal, prefixed;
    if (h == 0)
        FUZZ_CHECK(port == 47806);
    else if (next == ':' && leading_numbers(optarg + h + 1, &decimal, &prefixed))
        check_port(optarg + h + 1, port);
    else
        FUZZ_CHECK(port == 47806);
    return 1000 + opened++;
}

bool in(float v, float low, float high)
{
    return v >= low && v <= high; // false for NaN
}

void check_settings()
{
    const adsb_settings &s = settings;
    FUZZ_CHECK(s.gain <= 21 && s.fec_bits <= 2);
    FUZZ_CHECK(in(s.preamble_filter, 1, 60) && in(s.max_preamble_filter, 1, 60));
    FUZZ_CHECK(s.non_crc_preamble_filter <= 60);
    FUZZ_CHECK(s.whitelist_threshold >= 1 && s.whitelist_threshold <= 20);
    FUZZ_CHECK(s.mlat_freq == 12 || s.mlat_freq == 20 || s.mlat_freq == 24);
    FUZZ_CHECK(s.mlat_freq != 24 || s.packing);
    FUZZ_CHECK(s.cpu_target_hard_limit == (s.packing ? 90.0f : 95.0f));
    FUZZ_CHECK(s.cpu_target == -1.0f || in(s.cpu_target, 5, s.cpu_target_hard_limit));
    FUZZ_CHECK(s.rssi_mode == 1 || s.rssi_mode == 2);
    // -G: not given (all 0), or high at least 5, percent 0..100, no NaN.
    const bool gain_default = s.autogain_low_threshold == 0 &&
                              s.autogain_high_threshold == 0 && s.autogain_percent == 0;
    FUZZ_CHECK(gain_default || (s.autogain_high_threshold >= 5 &&
                                in(s.autogain_percent, 0, 100) &&
                                !std::isnan(s.autogain_low_threshold)));
    FUZZ_CHECK(s.flush_interval == int64_t(5) * s.mlat_freq * 1000);
    // -O a format or none, -T above 0 and up to 1000 (0: as fast as
    // possible), -W a duration of 0 or more.
    FUZZ_CHECK(s.file_output >= -1 && s.file_output < OUTPUT_FORMAT_COUNT);
    FUZZ_CHECK(s.file_pace == 0 || (s.file_pace > 0 && s.file_pace <= 1000));
    FUZZ_CHECK(s.record_seconds >= 0);
    FUZZ_CHECK(s.stdout_format >= 0 && s.stdout_format < OUTPUT_FORMAT_COUNT);
    FUZZ_CHECK(!s.write_stdout || format_active[s.stdout_format]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"tarvik_adsb"};
    std::string part;
    for (size_t i = 0; i < size && args.size() < 64; i++) {
        if (data[i] == 0) {
            args.push_back(part);
            part.clear();
        } else {
            part += char(data[i]);
        }
    }
    if (!part.empty() && args.size() < 64)
        args.push_back(part);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    free(settings.file_input);
    free(settings.stats_json);
    free(settings.stats_prometheus);
    free(settings.record_file);
    settings = adsb_settings_defaults;
    for (int f = 0; f < OUTPUT_FORMAT_COUNT; f++)
        format_active[f] = 0;
    command_line_open_listener = open_listener;
    command_line_open_push_client = open_push_client;
    opened = 0;

    stderr_capture_begin();
    const command_line_result result = parse_command_line(int(args.size()), argv.data());
    const std::string text = stderr_capture_end();

    const bool help = text.find("Options:\n") != std::string::npos;
    const bool error = text.find("argument error: '-") != std::string::npos ||
                       text.find("unknown argument '-") != std::string::npos;
    switch (result) {
    case COMMAND_LINE_RUN:
        FUZZ_CHECK(!error && !help);
        check_settings();
        break;
    case COMMAND_LINE_HELP: // -h, --help or --version (the version line last)
        FUZZ_CHECK((help || text.ends_with(std::string("tarvik_adsb v") + TARVIK_ADSB_VERSION +
                                           "\n")) &&
                   !error);
        break;
    case COMMAND_LINE_ERROR:
        FUZZ_CHECK(help && error);
        break;
    default:
        FUZZ_CHECK(!"a result of the three");
    }
    return 0;
}
