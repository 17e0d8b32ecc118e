// Emulated receiver at the usbfs level, for tests of the driver against the
// real libusb-1.0. umockdev's testbed holds its sysfs entry and device node;
// the node's ioctls (URB submission, reaping and discarding, interface
// claims, halt clears, capabilities) are answered here by the receiver model
// the simulated bus uses too (firmware, sample stream, request faults, log).
//
// The process must run under umockdev's preload: call urx_run_under_preload
// first thing in main. One bus at a time: urx_begin before any libusb
// context is made, urx_end after the last is gone. Devices are numbered
// 0, 1, ... in the order they were added.
//
// The node is a pty: its output flow is on exactly while a completed URB
// waits to be reaped, so libusb's poll sees "writable" as with the kernel's
// usbfs. umockdev does not report a closed descriptor, so its URBs and
// claim stay (the driver releases and reaps everything before it closes).
// An unplug completes the URBs in flight with -ESHUTDOWN, makes later
// ioctls fail with ENODEV, hangs the node up and sends a "remove" uevent.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "receiver_model.h"

// Re-executes the program under umockdev's preload unless it runs there
// already (with ASan's link-order check off, since the preload comes
// first). Returns only when under the preload; false when that failed.
bool urx_run_under_preload(char **argv);

// Makes the testbed. False (with a message) when it cannot be made.
bool urx_begin();
// Removes every device and the testbed.
void urx_end();

struct urx_device_options {
    // Offer bulk scatter-gather: libusb then submits a transfer as one URB,
    // without it as URBs of 16 KiB with bulk continuation.
    bool scatter_gather = true;
};

// Plugs a receiver in; returns its number, or -1 when the testbed refused.
int urx_add_device(const simrx_device_config *config, const urx_device_options &options = {});
int urx_add_receiver(uint64_t serial, const urx_device_options &options = {});
// Unplugs the receiver for good.
void urx_unplug(int id);

// Runs f on the device's receiver model under the bus lock (firmware state,
// source, faults, request log). Changes that let URBs complete take effect
// when f returns.
void urx_with_model(int id, const std::function<void(rx_model &)> &f);
// The model's request log: vendor requests, halt clears (type 0x02) and
// string descriptor reads (type 0x80), as they crossed the wire.
std::vector<simrx_request> urx_requests(int id);
void urx_clear_requests(int id);

// Bulk completions: paused keeps every bulk URB pending; a budget lets the
// receiver send at most that many stream bytes in all (-1: no limit);
// paced completes them no faster than the sample rate last set.
void urx_set_paused(int id, bool paused);
void urx_set_budget(int id, int64_t bytes);
void urx_set_paced(int id, bool paced);

struct urx_stats {
    uint64_t bulk_submitted = 0;  // bulk URBs submitted
    uint64_t bulk_bytes = 0;      // bytes completed with data
    uint64_t discarded = 0;       // URBs discarded before they completed
    uint64_t discard_refused = 0; // DISCARDURB of a URB not pending (EINVAL)
    int outstanding = 0;          // URBs submitted and not yet reaped
    int pending = 0;              // bulk URBs waiting on the receiver now
    int max_outstanding = 0;      // highest since the last urx_reset_stats
    std::set<int> bulk_lengths;   // buffer lengths of the bulk URBs
};
urx_stats urx_get_stats(int id);
void urx_reset_stats(int id);

// Polls until cond() holds or the time-out passes; returns cond().
bool urx_wait_for(const std::function<bool()> &cond, int timeout_ms = 5000);
