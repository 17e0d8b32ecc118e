// The allocator gives large blocks back: a block of the parser's size is
// mapped on its own even after one like it was freed.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "allocator.h"

TEST(Allocator, LargeBlocksAreMappedAfterOneWasFreed)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
    allocator_setup();
    constexpr size_t big = size_t{1} << 20;
    void *volatile first = malloc(big);
    ASSERT_NE(first, nullptr);
    memset(first, 1, big);
    free(first);
    const size_t before = mallinfo2().hblkhd;
    void *volatile second = malloc(big);
    ASSERT_NE(second, nullptr);
    const size_t after = mallinfo2().hblkhd;
    free(second);
    EXPECT_GE(after - before, big);
}
