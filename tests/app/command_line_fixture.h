// Command-line tests parse in this process: every test starts and ends with
// the default settings, no formats active and an empty client table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "net.h"
#include "settings.h"
#include "write_frame.h"

class CommandLineFixture : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        cleanup();
        tcp_clients_reset();
        settings = adsb_settings_defaults;
        memset(format_active, 0, sizeof format_active);
    }
};
