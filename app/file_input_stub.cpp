// Placeholder until file input exists: ends cleanly.
#include <cstdio>

#include "file_input.h"

int file_input_run()
{
    fprintf(stderr, "File input is not available in this build yet.\n");
    return 0;
}
