// tarvik_adsb: start-up, the command line, then file input or the receiver runs.
#include <cstdio>

#include "allocator.h"
#include "command_line.h"
#include "file_input.h"
#include "net.h"
#include "receiver_runs.h"
#include "settings.h"
#include "sighandler.h"
#include "stdout_output.h"
#include "write_frame.h"

int main(int argc, char **argv)
{
    allocator_setup();
    sighandler_install();
    if (!socket_layer_start()) {
        fprintf(stderr, "Winsock initialization failed.\n");
        return 1;
    }
    tcp_clients_reset();
    write_buffers_reset();

    switch (parse_command_line(argc, argv)) {
    case COMMAND_LINE_HELP:
        return 0;
    case COMMAND_LINE_ERROR:
        return 1;
    case COMMAND_LINE_RUN:
        break;
    }
    // Live samples cannot wait for a reader of standard output; a file can.
    if (settings.write_stdout && !settings.file_input && !stdout_output_start()) {
        fprintf(stderr, "Cannot start the standard output thread\n");
        cleanup();
        return 1;
    }
    if (settings.file_input)
        return file_input_run();
    return receiver_runs();
}
