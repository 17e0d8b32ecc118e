// Fixture for the driver on the emulated usbfs bus: a fresh testbed per
// test, made before the driver's first libusb context and removed after the
// last.
#pragma once

#include <gtest/gtest.h>

#include "tarvik.h"
#include "usbfs_receiver.h"

class usbfs_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(urx_begin()); }
    void TearDown() override { urx_end(); }
};

// Only the vendor requests and halt clears: what configuration calls send.
inline std::vector<simrx_request> configuration_log(const std::vector<simrx_request> &log)
{
    std::vector<simrx_request> out;
    for (const simrx_request &r : log)
        if (r.request_type == 0x40 || r.request_type == 0xC0 || r.request_type == 0x02)
            out.push_back(r);
    return out;
}
