// The suite runs under umockdev's preload; it starts itself there.
#include <gtest/gtest.h>

#include "usbfs_receiver.h"

int main(int argc, char **argv)
{
    if (!urx_run_under_preload(argv))
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
