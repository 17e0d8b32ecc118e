// Settings of the process's memory allocator.
#pragma once

// Large blocks (the parser's buffers, allocated again at every receiver
// restart) are mapped and unmapped by the allocator instead of being kept:
// otherwise it raises its mapping threshold after the first such block is
// freed, later ones land in the arena of whichever thread allocates them,
// and memory grows with restarts. Call once at start-up.
void allocator_setup();
