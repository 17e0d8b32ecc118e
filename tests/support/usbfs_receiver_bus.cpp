// The emulated usbfs bus: umockdev's testbed, the receivers' sysfs entries
// and pty device nodes, unplugging, the completion clock and the controls
// tests use.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "usbfs_receiver_internal.h"

namespace {

// Guards the device list, the state of each device in it and clock_stop. It is not recursive, so
// code that holds it must not call a urx_ function that takes it.
std::mutex bus_lock;
std::condition_variable bus_wake;
UMockdevTestbed *testbed = nullptr;
// Unplugged receivers stay in the list until urx_end, so their statistics and logs can still be
// read and their numbers are not given out again.
std::vector<std::unique_ptr<urx_device>> devices;
std::thread clock_thread;
bool clock_stop = false;

// Testbeds of this process live here; those of processes that are gone are
// removed by the next run.
std::string testbed_parent()
{
    return "/tmp/tarvik-usbfs";
}

void remove_stale_testbeds()
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(testbed_parent(), ec)) {
        const long pid = strtol(entry.path().filename().c_str(), nullptr, 10);
        // The directories are named after process ids. Signal 0 only asks whether the process
        // exists, and ESRCH means that it does not; a process that may not be signalled gives
        // another error and keeps its directory. Names that do not start with a number parse as 0
        // and are skipped.
        if (pid > 0 && pid != getpid() && kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

// Whether umockdev's preload library is mapped into this process.
bool preload_loaded()
{
    // The memory map shows what was really loaded, whereas LD_PRELOAD may name a library that the
    // loader did not find.
    FILE *f = fopen("/proc/self/maps", "r");
    if (f == nullptr)
        return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr)
        found = strstr(line, "libumockdev-preload") != nullptr;
    fclose(f);
    return found;
}

// The caller holds bus_lock. Returns null for an unknown number.
urx_device *find(int id)
{
    for (auto &d : devices)
        if (d->id == id)
            return d.get();
    return nullptr;
}

// Runs f on the device under the lock, then completes the URBs that the change allows and wakes
// the clock thread, which works out its next due time afresh. For an unknown number, f is not run.
template <typename F> void with_device(int id, F f)
{
    std::lock_guard<std::mutex> lock(bus_lock);
    if (urx_device *d = find(id)) {
        f(*d);
        sim_clock::time_point due = sim_clock::time_point::max();
        urx_complete_ready(d, &due);
    }
    bus_wake.notify_all();
}

// Completes paced URBs when their time comes.
void clock_loop()
{
    // The lock is held except while waiting. Each round completes what is due and collects the
    // earliest later time in due; if that is still max(), nothing is timed and the thread sleeps
    // until it is notified.
    std::unique_lock<std::mutex> lock(bus_lock);
    while (!clock_stop) {
        sim_clock::time_point due = sim_clock::time_point::max();
        for (auto &d : devices)
            if (d->present)
                urx_complete_ready(d.get(), &due);
        if (due == sim_clock::time_point::max())
            bus_wake.wait(lock);
        else
            bus_wake.wait_until(lock, due);
    }
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// Device descriptor, then the configuration: one interface with bulk IN
// endpoint 0x81.
std::vector<uint8_t> descriptors(const simrx_device_config *c, bool has_serial)
{
    // Two-byte fields have the low byte first: 0x00, 0x02 is USB 2.0 in the first descriptor and a
    // packet size of 512 in the last. The configuration's total length, 25, is 9 + 9 + 7 and must
    // change if a descriptor is added. A serial index of 0 means that there is no serial string.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
            (uint8_t)c->vendor_id, (uint8_t)(c->vendor_id >> 8),
            (uint8_t)c->product_id, (uint8_t)(c->product_id >> 8), 0x00, 0x01,
            sim_manufacturer_string_index, sim_product_string_index,
            (uint8_t)(has_serial ? sim_serial_string_index : 0), 1,
            9, 2, 25, 0, 1, 1, 0, 0x80, 250,
            9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
            7, 5, 0x81, 2, 0x00, 0x02, 0};
}

// On failure the descriptors opened so far stay in d, and the caller must call close_node.
bool make_pty(urx_device *d, std::string *slave_path)
{
    d->master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->master_fd < 0 || grantpt(d->master_fd) != 0 || unlockpt(d->master_fd) != 0)
        return false;
    *slave_path = ptsname(d->master_fd);
    d->slave_fd = open(slave_path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d->slave_fd < 0)
        return false;
    // No URB has completed yet, so output starts suspended and a poll for writing does not report
    // the node ready.
    tcflow(d->slave_fd, TCOOFF);
    d->flow_on = false;
    return true;
}

void close_node(urx_device *d)
{
    if (d->master_fd >= 0)
        close(d->master_fd);
    if (d->slave_fd >= 0)
        close(d->slave_fd);
    // Setting both to -1 makes a second call harmless: an unplugged device comes through here
    // again in urx_end.
    d->master_fd = d->slave_fd = -1;
}

} // namespace

std::mutex &urx_lock()
{
    return bus_lock;
}

std::condition_variable &urx_wake()
{
    return bus_wake;
}

bool urx_run_under_preload(char **argv)
{
    // The node is a pty; its hang-up must not end the process.
    signal(SIGHUP, SIG_IGN);
    if (preload_loaded())
        return true;
    // The variable marks the second start. Without it, a preload library that cannot be loaded
    // would make the program re-execute itself forever.
    if (getenv("TARVIK_USBFS_REEXEC") != nullptr) {
        fprintf(stderr, "usbfs receiver: not under the umockdev preload after re-executing\n");
        return false;
    }
    setenv("TARVIK_USBFS_REEXEC", "1", 1);
    std::string preload = "libumockdev-preload.so.0";
    // Libraries that were already preloaded are kept, behind umockdev's.
    if (const char *old = getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
    // umockdev makes its testbeds in the temporary directory.
    const std::string tmp = testbed_parent() + "/" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    // The process id does not change across execv, so the directory carries the id of the running
    // test, which remove_stale_testbeds relies on.
    setenv("TMPDIR", tmp.c_str(), 1);
    // The loader reads LD_PRELOAD only when a program starts, hence the fresh start. The call
    // returns only if it failed.
    execv("/proc/self/exe", argv);
    perror("usbfs receiver: re-executing under the preload");
    return false;
}

bool urx_begin()
{
    remove_stale_testbeds();
    // Each emulated ioctl is a socket round trip: wake-ups must be prompt.
    prctl(PR_SET_TIMERSLACK, 1);
    testbed = umockdev_testbed_new();
    if (testbed == nullptr) {
        fprintf(stderr, "usbfs receiver: no testbed\n");
        return false;
    }
    // A previous urx_end left this true, and the new thread would end at once.
    clock_stop = false;
    clock_thread = std::thread(clock_loop);
    return true;
}

void urx_end()
{
    {
        std::lock_guard<std::mutex> lock(bus_lock);
        // Set under the lock so that the clock thread cannot miss the wake-up between testing the
        // flag and going to sleep.
        clock_stop = true;
    }
    bus_wake.notify_all();
    // The thread walks the device list, so it must be gone before the devices are. It is not
    // joinable if urx_begin failed.
    if (clock_thread.joinable())
        clock_thread.join();
    for (auto &d : devices) {
        // The ioctl handler was given a pointer to this device, so it is detached before the
        // queues and the node go.
        umockdev_testbed_detach_ioctl(testbed, d->devnode.c_str(), nullptr);
        std::lock_guard<std::mutex> lock(bus_lock);
        for (std::deque<urx_urb *> *q : {&d->pending, &d->completed}) {
            for (urx_urb *u : *q)
                urx_drop_urb(u);
            q->clear();
        }
        close_node(d.get());
        g_object_unref(d->handler);
    }
    devices.clear();
    if (testbed != nullptr)
        g_object_unref(testbed);
    testbed = nullptr;
}

int urx_add_device(const simrx_device_config *config, const urx_device_options &options)
{
    auto d = std::make_unique<urx_device>();
    d->id = devices.empty() ? 0 : devices.back()->id + 1;
    d->options = options;
    rx_model_init(&d->model, config);
    // Receiver 0 gets port 1 and device number 2, since number 1 on a Linux bus is the root hub.
    // On bus 1 the minor number is the device number less one, here 1.
    const int devnum = d->id + 2;
    char devnode[32];
    snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
    d->devnode = devnode;
    d->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(d->id + 1);

    char text[2048];
    snprintf(text, sizeof text,
             "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
             "N: bus/usb/001/%03d\n"
             "E: DEVNAME=/dev/bus/usb/001/%03d\n"
             "E: DEVTYPE=usb_device\n"
             "E: DRIVER=usb\n"
             "E: SUBSYSTEM=usb\n"
             "E: BUSNUM=001\n"
             "E: DEVNUM=%03d\n"
             "E: MAJOR=189\n"
             "E: MINOR=%d\n"
             "A: bConfigurationValue=1\n"
             "A: bNumConfigurations=1\n"
             "A: bNumInterfaces= 1\n"
             "A: busnum=1\n"
             "A: devnum=%d\n"
             "A: dev=189:%d\n"
             "A: idVendor=%04x\n"
             "A: idProduct=%04x\n"
             "A: speed=480\n"
             "H: descriptors=%s\n",
             d->id + 1, devnum, devnum, devnum, devnum - 1, devnum, devnum - 1,
             config->vendor_id, config->product_id,
             hex(descriptors(config, d->model.has_serial)).c_str());
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text, &error)) {
        fprintf(stderr, "usbfs receiver: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    // The node becomes a pty slave, whose output flow tells libusb's poll
    // when a completed URB waits.
    gchar *root = umockdev_testbed_get_root_dir(testbed);
    const std::string node = std::string(root) + d->devnode;
    g_free(root);
    std::string slave;
    // The node that the testbed made is replaced by a link of the same name to the pty slave, so
    // opening the usual path reaches the pty.
    if (!make_pty(d.get(), &slave) || unlink(node.c_str()) != 0 ||
        symlink(slave.c_str(), node.c_str()) != 0) {
        fprintf(stderr, "usbfs receiver: cannot make the node %s a pty\n", node.c_str());
        close_node(d.get());
        return -1;
    }
    d->handler = umockdev_ioctl_base_new();
    g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(urx_handle_ioctl), d.get());
    if (!umockdev_testbed_attach_ioctl(testbed, d->devnode.c_str(), d->handler, &error)) {
        fprintf(stderr, "usbfs receiver: %s\n", error->message);
        g_error_free(error);
        close_node(d.get());
        g_object_unref(d->handler);
        return -1;
    }
    // Read before d is moved from. The device itself stays where it is, so the pointer given to
    // the handler remains valid.
    const int id = d->id;
    std::lock_guard<std::mutex> lock(bus_lock);
    devices.push_back(std::move(d));
    return id;
}

int urx_add_receiver(uint64_t serial, const urx_device_options &options)
{
    simrx_device_config config;
    simrx_config_default(&config, serial);
    return urx_add_device(&config, options);
}

// Marks the device absent, ends its URBs and hangs up the node in one locked step, so the clock
// thread cannot complete data for it in between. A second call does nothing.
void urx_unplug(int id)
{
    std::string syspath;
    {
        std::lock_guard<std::mutex> lock(bus_lock);
        urx_device *d = find(id);
        if (d == nullptr || !d->present)
            return;
        d->present = false;
        urx_shut_down_urbs(d);
        // Closing the master hangs the node up, as an unplug does.
        close_node(d);
        syspath = d->syspath;
    }
    // Sent after the lock is released, so code that reacts to the event can use the bus, and
    // before the sysfs entry is removed.
    umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath.c_str());
}

// f must not call other urx_ functions that take the lock, or it would wait for itself.
void urx_with_model(int id, const std::function<void(rx_model &)> &f)
{
    with_device(id, [&](urx_device &d) { f(d.model); });
}

std::vector<simrx_request> urx_requests(int id)
{
    std::vector<simrx_request> log;
    with_device(id, [&](urx_device &d) { log = d.model.log; });
    return log;
}

void urx_clear_requests(int id)
{
    with_device(id, [](urx_device &d) { d.model.log.clear(); });
}

void urx_set_paused(int id, bool paused)
{
    with_device(id, [&](urx_device &d) { d.paused = paused; });
}

void urx_set_budget(int id, int64_t bytes)
{
    with_device(id, [&](urx_device &d) { d.budget = bytes; });
}

void urx_set_paced(int id, bool paced)
{
    with_device(id, [&](urx_device &d) { d.paced = paced; });
}

urx_stats urx_get_stats(int id)
{
    urx_stats s;
    with_device(id, [&](urx_device &d) {
        s = d.stats;
        // Taken from the queue itself, before with_device completes whatever has become ready.
        s.pending = (int)d.pending.size();
    });
    return s;
}

void urx_reset_stats(int id)
{
    with_device(id, [](urx_device &d) {
        const urx_stats old = d.stats;
        d.stats = urx_stats{};
        // URBs in flight are still to be reaped, so their count carries over. With 8 outstanding,
        // both values restart at 8; from 0, later reaps would take the count below zero.
        d.stats.outstanding = d.stats.max_outstanding = old.outstanding;
    });
}

bool urx_wait_for(const std::function<bool()> &cond, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        // The last call of cond catches a condition that came true during the final sleep. No lock
        // is held here, so cond may call urx_get_stats and the like.
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
