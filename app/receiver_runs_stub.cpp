// Placeholder until receiver runs exist: ends cleanly.
#include <cstdio>

#include "receiver_runs.h"

int receiver_runs()
{
    fprintf(stderr, "Receiver mode is not available in this build yet.\n");
    return 0;
}
