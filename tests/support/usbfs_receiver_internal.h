// State of the emulated usbfs bus shared by its two halves: the devices,
// testbed and test controls (usbfs_receiver_bus.cpp) and the node's ioctls
// (usbfs_receiver_urbs.cpp). Everything is guarded by urx_lock().
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "usbfs_receiver.h"

struct urx_urb {
    UMockdevIoctlClient *client;  // owned reference
    UMockdevIoctlData *urb;       // the client's struct usbdevfs_urb, resolved
    unsigned long client_addr;    // where the client keeps it
    uint8_t type;
    uint8_t endpoint;
    int length;                   // buffer_length
    int status = 0;               // for the reap: 0 or a negative errno
    int actual_length = 0;
};

struct urx_device {
    int id = 0;
    rx_model model;
    urx_device_options options;
    std::string syspath;
    std::string devnode;          // /dev/bus/usb/001/NNN
    int master_fd = -1;           // the node is this pty's slave
    int slave_fd = -1;            // ours, to switch the output flow
    bool flow_on = false;
    UMockdevIoctlBase *handler = nullptr;
    bool present = true;

    bool paused = false;
    bool paced = false;
    int64_t budget = -1;
    // Stream bytes completed in this run (since receiver mode went on).
    uint64_t sent = 0;
    sim_clock::time_point epoch;
    std::deque<urx_urb *> pending;   // bulk IN, not completed yet, in order
    std::deque<urx_urb *> completed; // waiting for their reap
    std::vector<uint8_t> staging;    // stream bytes not yet handed out
    size_t staging_pos = 0;
    UMockdevIoctlClient *claimed_by = nullptr; // interface 0
    urx_stats stats;
};

std::mutex &urx_lock();
std::condition_variable &urx_wake();
// Moves the pending bulk URBs that may complete now; lowers *next_due to
// when a paced one may. Caller holds the lock.
void urx_complete_ready(urx_device *d, sim_clock::time_point *next_due);
// Completes every URB in flight with -ESHUTDOWN. Caller holds the lock.
void urx_shut_down_urbs(urx_device *d);
// Frees URBs nobody will reap. Caller holds the lock.
void urx_drop_urb(urx_urb *u);

gboolean urx_handle_ioctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client,
                          gpointer user_data);
