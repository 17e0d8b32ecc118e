// The command line: options into settings, listeners and push clients opened
// as they are met, the help text, and the values derived after the last option.
#pragma once

#include <cstdint>

enum command_line_result {
    COMMAND_LINE_RUN = 0,   // go on to file input or the receiver runs
    COMMAND_LINE_HELP = 1,  // -h, --help or --version: text written, exit status 0
    COMMAND_LINE_ERROR = 2, // message and help written, exit status 1
};

inline constexpr const char *TARVIK_ADSB_VERSION = "2.2-RC31";

// Writes the help text to standard error.
void usage();

// Opening of -l listeners and -c push clients, as in net.h; replaceable so
// the command line can be exercised without sockets.
extern int (*command_line_open_listener)(uint16_t port, int format);
extern int (*command_line_open_push_client)(const char *host, uint16_t port, int format);

// Reads argv with getopt (from the start: optind is reset) into settings.
// Messages go to standard error. Sockets and copies made before an error are
// left to process exit.
command_line_result parse_command_line(int argc, char **argv);
