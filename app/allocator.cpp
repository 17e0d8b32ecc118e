#include "allocator.h"

#include <malloc.h>

void allocator_setup()
{
    // A fixed threshold: the allocator's default is to raise it as blocks
    // are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
