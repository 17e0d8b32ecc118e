/*
 * Turns the argument vector into settings and opens the network outputs while it reads.
 * parse_command_line loops over getopt_long, handles options without an argument itself and passes
 * the others to apply_option, whose helpers split lists, ports and file names. A bad value makes a
 * helper return false, which ends the loop with a message, the help text and COMMAND_LINE_ERROR.
 * Checks and values that depend on several options wait until the loop is over, because options
 * may come in any order. Settings are written as options are met, so a failed parse leaves them
 * partly changed.
 */
#include "command_line.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net.h"
#include "parse_u32.h"
#include "settings.h"
#include "write_frame.h"

static constexpr int max_push_clients = 20;

int (*command_line_open_listener)(uint16_t port, int format) = create_listener;
int (*command_line_open_push_client)(const char *host, uint16_t port, int format) =
    create_push_client;

void usage()
{
    // The whole text is one format string with the version as its single argument, so a percent
    // sign added to it must be doubled.
    fprintf(stderr,
            "tarvik_adsb v%s\n"
            "A High Performance ADSB/Mode-S decoder for Tarvik\n"
            "Options:\n"
            " -s <serial_number>         Device serial number\n"
            " -t <timeout>               Aircraft timeout in seconds (default: 60)\n"
            " -g <rf_gain>               RF gain: 0..21 or auto (default: auto)\n"
            " -f <bits>                  Forward Error Correction (FEC) bits (default: 1)\n"
            " -e <preamble_filter>       Preamble filter : 1..60 (default: 4)\n"
            " -C <target>                CPU processing time target (percentage): 5..95 "
            "(default: disabled) (adjusts preamble filter while running)\n"
            " -E <max_preamble_filter>   Maximum preamble filter when using CPU target 1..60 "
            "(default: 60)\n"
            " -P <non_crc_preamble_filter> non-CRC Preamble filter: 1..preamble_filter "
            "(default: disabled)\n"
            " -w <whitelist_threshold>   Whitelist threshold: 1..20 (default: 5)\n"
            " -c <host>:<port>[:format]  Add a Push Client\n"
            " -l <port>[:format]         Add a Listener\n"
            " -m <mlat_freq>             MLAT frequency in MHz: 12, 20 or 24 (Tarvik Z7 only)\n"
            " -n                         Enable Verbatim mode\n"
            " -x                         Enable DX mode\n"
            " -r                         Reduce the IF bandwidth to 4 MHz\n"
            " -R <rssi_mode>             RSSI mode: snr (ref = 42 dB), rms (default: rms)\n"
            " -D <comma separated list or \"none\">  ignore these DF types "
            "(default: 24,25,26,27,28,29,30,31)\n"
            " -b                         Enable Bias-Tee\n"
            " -p                         Enable Bit Packing\n"
            " -v                         Verbose mode\n"
            " -h                         Display this help screen\n"
            "Available output formats:\n"
            " * AVR        - Raw AVR format\n"
            " * AVR-STRICT - Raw AVR format with only CRC valid frames\n"
            " * TKAVR      - Raw Tarvik AVR format\n"
            " * Beast      - Raw Beast Binary format\n",
            TARVIK_ADSB_VERSION);
}

static int push_client_count;

// Arguments of the options that only fit one mode, for the error after the
// last option.
static const char *file_output_arg, *file_pace_arg, *record_arg;

// A real number as the standard conversion reads it (trailing text ignored).
static double real(const char *text)
{
    // Text without a number gives 0, which the range checks of -e, -E, -C, -P and -T refuse. The
    // word nan gives NaN, which fails their comparisons as well.
    return strtod(text, nullptr);
}

// Replaces *field with an owned copy of text; false when out of memory.
static bool replace_text(char **field, const char *text)
{
    // Copied before the old text is freed, so the field keeps its value when memory runs out. A
    // repeated option thus replaces the earlier text without losing its memory.
    char *copy = strdup(text);
    if (!copy)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// "low:high:percent", split as -D splits its list: empty parts do not count.
static bool parse_autogain_levels(const char *arg)
{
    // strtok_r writes terminators into the text it splits, and the argument is still needed whole
    // for the error message.
    char *copy = strdup(arg);
    if (!copy)
        return false;
    double part[3];
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(copy, ":", &save); t && n < 3; t = strtok_r(nullptr, ":", &save))
        part[n++] = real(t);
    free(copy);
    if (n < 3 || std::isnan(part[0]) || std::isnan(part[1]) || std::isnan(part[2]))
        return false;
    settings.autogain_low_threshold = (float)part[0];
    settings.autogain_high_threshold = (float)part[1];
    settings.autogain_percent = (float)part[2];
    // A high threshold of at least 5 stays clear of the test below 1 in autogain_check that would
    // put the default pair back. A percentage of 0 passes here and becomes 5 there.
    return part[2] >= 0 && part[2] <= 100 && part[1] >= 5;
}

// Comma-separated downlink formats 0..31, or "none"; empty parts are skipped.
static bool parse_ignore_df(const char *arg)
{
    // Cleared first, so the list replaces the set in force instead of adding to it; none leaves it
    // at 0.
    settings.ignore_df_bitset = 0;
    if (strcasecmp(arg, "none") == 0 || strcasecmp(arg, "\"none\"") == 0)
        return true;
    char *copy = strdup(arg);
    if (!copy)
        return false;
    bool ok = true;
    char *save = nullptr;
    for (char *part = strtok_r(copy, ",", &save); part; part = strtok_r(nullptr, ",", &save)) {
        uint32_t df;
        // The limit of 31 keeps the shift below within 32 bits. For 17,18 the set becomes 0x60000.
        // A bad part leaves the loop by break so that the copy is still freed.
        if (parse_u32(part, &df) != 0 || df > 31) {
            ok = false;
            break;
        }
        settings.ignore_df_bitset |= 1u << df;
    }
    free(copy);
    return ok;
}

// Reads "%u" at *p as scanf does: white space, a sign, decimal digits. False
// (and *p unchanged) when no digit is there.
static bool scan_unsigned(const char **p, unsigned *value)
{
    // s only looks ahead for a digit; the conversion starts again at *p, so it reads the sign
    // itself, and *p then moves to the first character after the number.
    const char *s = *p;
    while (isspace((unsigned char)*s))
        s++;
    if (*s == '+' || *s == '-')
        s++;
    if (!isdigit((unsigned char)*s))
        return false;
    char *end;
    *value = strtoul32(*p, &end, 10);
    *p = end;
    return true;
}

// A port read by scan_unsigned from text: 1..65535 and without a minus sign,
// which would wrap a large magnitude into the range.
static bool valid_port(const char *text, unsigned port)
{
    while (isspace((unsigned char)*text))
        text++;
    return *text != '-' && port >= 1 && port <= 65535;
}

// Copies up to max characters not in stop; returns how many.
static size_t scan_span(const char **p, char *out, size_t max, const char *stop)
{
    // out needs room for max + 1 characters because the terminator is written even after a full
    // copy.
    size_t n = 0;
    while ((*p)[n] && n < max && !strchr(stop, (*p)[n])) {
        out[n] = (*p)[n];
        n++;
    }
    out[n] = '\0';
    *p += n;
    return n;
}

// -c host[:port[:format]], scanned as "%[^':']:%u:%[^':']".
static bool add_push_client(const char *arg)
{
    // Naming a client turns frame output on standard output off, even if opening fails later; the
    // word stdout_off does only that.
    settings.write_stdout = 0;
    if (strcmp(arg, "stdout_off") == 0)
        return true;
    if (push_client_count >= max_push_clients)
        return false;
    char host[100];
    char format_name[19] = "";
    // The default stays when no port follows the host or when the text after the colon does not
    // start with a number, in which case the rest is ignored. For feed:30004:Beast the scans give
    // feed, 30004 and Beast.
    unsigned port = PUSH_CLIENT_DEFAULT_PORT;
    const char *p = arg;
    const size_t host_length = scan_span(&p, host, 99, ":'");
    if (*p != '\0' && !strchr(":'", *p))
        return false; // longer than 99 characters
    if (host_length > 0 && *p == ':') {
        p++;
        const char *port_text = p;
        if (scan_unsigned(&p, &port)) {
            if (!valid_port(port_text, port))
                return false;
            if (*p == ':') {
                p++;
                scan_span(&p, format_name, 18, ":'");
            }
        }
    }
    // Without a name, format 2 is used. A negative number means an unknown name and is refused
    // before it can index format_active.
    const int format = format_name[0] ? get_format_from_str(format_name) : 2;
    if (format < 0)
        return false;
    format_active[format] = 1;
    if (command_line_open_push_client(host, (uint16_t)port, format) < 0) {
        fprintf(stderr, "Error opening socket: %s\n", strerror(errno));
        return false;
    }
    push_client_count++;
    return true;
}

// -l port[:format], scanned as "%u:%s".
static bool add_listener(const char *arg)
{
    settings.write_stdout = 0;
    if (push_client_count >= max_push_clients)
        return false;
    unsigned port;
    const char *p = arg;
    if (!scan_unsigned(&p, &port) || !valid_port(arg, port))
        return false;
    char format_name[19] = "";
    if (*p == ':') {
        p++;
        // White space before the name is skipped and white space after it ends it, as %s does, so
        // a quoted "30005: Beast" works.
        while (isspace((unsigned char)*p))
            p++;
        scan_span(&p, format_name, 18, " \t\n\v\f\r");
    }
    const int format = format_name[0] ? get_format_from_str(format_name) : 2;
    if (format < 0)
        return false;
    format_active[format] = 1;
    if (command_line_open_listener((uint16_t)port, format) < 0) {
        fprintf(stderr, "Cannot bind to port %u\n", port);
        return false;
    }
    return true;
}

// -W <file>[:<seconds>]: a last part that reads as a number is the duration.
static bool parse_recording(const char *arg)
{
    // The last colon is taken, so names may contain colons themselves: a:b:30 records a:b for 30
    // seconds, while a:b is a name as a whole because b is no number.
    const char *colon = strrchr(arg, ':');
    size_t name_len = strlen(arg);
    double seconds = 0.0;
    if (colon && colon[1]) {
        char *end;
        const double d = strtod(colon + 1, &end);
        // Only a part read to its end counts as a duration; with 10s the whole argument stays the
        // file name. A full number out of range is an error, and the negated comparison also
        // refuses NaN.
        if (*end == 0) {
            if (!(d > 0 && d <= 1e9))
                return false;
            seconds = d;
            name_len = (size_t)(colon - arg);
        }
    }
    if (name_len == 0)
        return false;
    char *name = strndup(arg, name_len);
    if (!name)
        return false;
    free(settings.record_file);
    settings.record_file = name;
    settings.record_seconds = seconds;
    return true;
}

// Options of one mode given in the other, as argument errors.
static bool check_mode_options()
{
    // Runs after the last option because -F may follow -O, -T or -W. The saved arguments point
    // into argv, and one conflict is reported even if there are several.
    const char *bad = nullptr;
    int opt = 0;
    if (!settings.file_input && file_output_arg) {
        opt = 'O';
        bad = file_output_arg;
    } else if (!settings.file_input && file_pace_arg) {
        opt = 'T';
        bad = file_pace_arg;
    } else if (settings.file_input && record_arg) {
        opt = 'W';
        bad = record_arg;
    }
    if (!bad)
        return true;
    fprintf(stderr, "argument error: '-%c %s' %s (%d)\n", opt, bad, "TARVIK_ERROR_INVALID_PARAM",
            -2);
    usage();
    return false;
}

// One option with its argument; false for a bad value.
static bool apply_option(int opt, const char *arg)
{
    uint32_t u;
    double d;
    switch (opt) {
    case 'g':
        if (strcasecmp(arg, "auto") == 0) {
            settings.autogain = 1;
            return true;
        }
        // A number turns autogain off, also when an earlier -g auto set it; the last -g decides.
        settings.autogain = 0;
        return parse_u32(arg, &settings.gain) == 0 && settings.gain <= 21;
    case 'G':
        return parse_autogain_levels(arg);
    case 's':
        return parse_u64(arg, &settings.serial_number) == 0;
    case 't':
        return parse_u32(arg, &settings.timeout) == 0;
    case 'f':
        return parse_u32(arg, &settings.fec_bits) == 0 && settings.fec_bits <= 2;
    case 'e':
        // Stored before the range check, which is enough because false ends the parse with an
        // error.
        d = real(arg);
        settings.preamble_filter = (float)d;
        return d >= 1 && d <= 60;
    case 'E':
        d = real(arg);
        settings.max_preamble_filter = (float)d;
        return d >= 1 && d <= 60;
    case 'C':
        d = real(arg);
        if (!(d >= 5 && d <= 95)) {
            settings.cpu_target = -1.0f;
            return false;
        }
        settings.cpu_target = (float)d;
        return true;
    case 'P':
        // Rounded before the range check: 0.5 becomes 0 and is refused, 60.5 becomes 60 and is
        // accepted.
        d = nearbyint(real(arg)); // halves to even in the default rounding mode
        if (!(d >= 1 && d <= 60))
            return false;
        settings.non_crc_preamble_filter = (uint8_t)d;
        return true;
    case 'w':
        return parse_u32(arg, &settings.whitelist_threshold) == 0 &&
               settings.whitelist_threshold >= 1 && settings.whitelist_threshold <= 20;
    case 'm':
        if (parse_u32(arg, &u) != 0)
            return false;
        settings.mlat_freq = u;
        if (u == 24)
            settings.packing = 1;
        return u == 12 || u == 20 || u == 24;
    case 'F':
        return replace_text(&settings.file_input, arg);
    case 'S':
        return replace_text(&settings.stats_json, arg);
    case 'M':
        return replace_text(&settings.stats_prometheus, arg);
    case 'O':
        file_output_arg = arg;
        settings.file_output = get_format_from_str(arg);
        return settings.file_output >= 0;
    case 'T':
        file_pace_arg = arg;
        d = real(arg);
        settings.file_pace = d;
        return d > 0 && d <= 1000;
    case 'W':
        record_arg = arg;
        return parse_recording(arg);
    case 'R':
        if (strcasecmp(arg, "snr") == 0)
            settings.rssi_mode = 1;
        else if (strcasecmp(arg, "rms") == 0)
            settings.rssi_mode = 2;
        else
            return false;
        return true;
    case 'D':
        return parse_ignore_df(arg);
    case 'B':
        fprintf(stderr, "-B is no longer used and will be ignored\n");
        return true;
    case 'd':
        if (settings.verbose >= 1)
            fprintf(stderr, "Decimation is not supported in this version.\n");
        return true;
    case 'c':
        return add_push_client(arg);
    case 'l':
        return add_listener(arg);
    }
    return true;
}

command_line_result parse_command_line(int argc, char **argv)
{
    push_client_count = 0;
    file_output_arg = file_pace_arg = record_arg = nullptr;
    optind = 0; // full rescan from argv[1]
    // The two long forms users try first; every other "--" stays unknown.
    enum { LONG_HELP = 0x100, LONG_VERSION };
    // The long codes start at 0x100, above all option letters, so one switch can hold both kinds.
    static const option long_options[] = {{"help", no_argument, nullptr, LONG_HELP},
                                          {"version", no_argument, nullptr, LONG_VERSION},
                                          {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "g:G:s:t:c:l:d:f:e:w:m:nxbphrvF:C:E:R:B:S:M:D:P:O:T:W:",
                              long_options, nullptr)) != -1) {
        // These options carry no argument: optarg is null for them, so they must not reach
        // apply_option or the error message below it.
        switch (opt) {
        case 'n':
            settings.verbatim = 1;
            continue;
        case 'x':
            settings.dx_mode = 1;
            continue;
        case 'b':
            settings.bias_tee = 1;
            continue;
        case 'p':
            settings.packing = 1;
            continue;
        case 'r':
            settings.reduced_bandwidth = 1;
            continue;
        case 'v':
            // Messages test this level while options are still being read, so -v affects only
            // those that come after it.
            settings.verbose++;
            fprintf(stderr, "tarvik_adsb v%s\n", TARVIK_ADSB_VERSION);
            continue;
        case 'h':
        case LONG_HELP:
            usage();
            return COMMAND_LINE_HELP;
        case LONG_VERSION:
            fprintf(stderr, "tarvik_adsb v%s\n", TARVIK_ADSB_VERSION);
            return COMMAND_LINE_HELP;
        case '?':
        case ':':
            fprintf(stderr, "unknown argument '-%c %s'\n", opt, optarg ? optarg : "");
            usage();
            return COMMAND_LINE_ERROR;
        }
        if (!apply_option(opt, optarg)) {
            fprintf(stderr, "argument error: '-%c %s' %s (%d)\n", opt, optarg,
                    "TARVIK_ERROR_INVALID_PARAM", -2);
            usage();
            return COMMAND_LINE_ERROR;
        }
    }

    if (!check_mode_options())
        return COMMAND_LINE_ERROR;
    // Done after the loop so that -C, -p and -m 24 work in any order: -C 95 with packing ends at
    // 90. The hard limit is also the target that safety_net sets in cpu_target.cpp.
    if (settings.packing) {
        settings.cpu_target_hard_limit = 90.0f;
        if (settings.cpu_target > 90) {
            settings.cpu_target = 90.0f;
            if (settings.verbose >= 1)
                fprintf(stderr, "Packing is active, limiting CPU target to %.0f %%\n", 90.0);
        }
    }
    // Needs the final mlat_freq, so it waits for the last option; at 12 a value of 2 becomes
    // 24000. It scales the setting in place, so it must run once for each fresh set of settings.
    settings.flush_interval = settings.flush_interval * (int64_t)settings.mlat_freq * 1000;
    // Frames of a file go to standard output in the format -O names.
    if (settings.file_output >= 0)
        settings.stdout_format = settings.file_output;
    if (settings.write_stdout)
        format_active[settings.stdout_format] = 1;
    return COMMAND_LINE_RUN;
}
