// The interrupt handler turns SIGINT and SIGTERM into an orderly stop.
#include <gtest/gtest.h>

#include <signal.h>

#include "settings.h"
#include "sighandler.h"

namespace {

TEST(InterruptHandler, SetsDoExitAndSaysSoWhenVerbose)
{
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, nullptr, &old_int);
    sigaction(SIGTERM, nullptr, &old_term);
    ASSERT_TRUE(sighandler_install());

    do_exit.store(0);
    settings.verbose = 0;
    testing::internal::CaptureStderr();
    raise(SIGTERM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(do_exit.load(), 1) << "the process lives on with a stop request";

    do_exit.store(0);
    settings.verbose = 1;
    testing::internal::CaptureStderr();
    raise(SIGINT);
    // Appended rather than "..." + std::string: g++ 12 warns falsely (-Wrestrict)
    // about that operator on 32-bit ARM.
    std::string expected = "Caught signal ";
    expected += std::to_string(SIGINT);
    expected += "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(do_exit.load(), 1);

    settings = adsb_settings_defaults;
    do_exit.store(0);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

} // namespace
