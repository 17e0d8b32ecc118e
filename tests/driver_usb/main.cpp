// The suite runs under umockdev's preload; it starts itself there.
#include <gtest/gtest.h>

#include "usbfs_receiver.h"

#if defined(__SANITIZE_THREAD__)
// GLib, umockdev and libudev are not built for ThreadSanitizer: it cannot see how they
// order their own threads (their testbed worker against the test's).
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n"
           "race:libumockdev.so\nrace:libudev.so.1\n";
}
#endif

int main(int argc, char **argv)
{
    if (!urx_run_under_preload(argv))
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
