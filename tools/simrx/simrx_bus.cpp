// The simulated bus: its devices, and the control functions tests use.
#include <cstdio>
#include <cstring>

#include "simrx_state.h"

namespace {

// Keeps the simulated receivers and the bus-wide counters behind one mutex, and offers tests the
// functions that read or change them. Functions taking a device number go through with_device,
// which does nothing for an unknown number, so getters then return the value they preset. Changes
// that may let a waiting event handler go on also notify bus_wake. The libusb functions reach the
// same state through the sim_ accessors, which take no lock themselves, so their callers must
// already hold it.
std::mutex bus_lock;
std::condition_variable bus_wake;
std::vector<std::shared_ptr<sim_device>> devices;
int open_handles = 0;
int contexts = 0;
int misuse_count = 0;
int32_t alloc_failure = -1;

using guard = std::lock_guard<std::mutex>;

// Runs f on device id under the lock when it exists.
template <typename F> void with_device(int id, F f)
{
    // The mutex is not recursive, so f must not call any function that locks the bus again.
    guard lock(bus_lock);
    std::shared_ptr<sim_device> d = sim_find(id);
    if (d)
        f(*d);
}

} // namespace

std::mutex &sim_lock()
{
    return bus_lock;
}

std::condition_variable &sim_wake()
{
    return bus_wake;
}

std::vector<std::shared_ptr<sim_device>> &sim_devices()
{
    return devices;
}

// The returned pointer shares ownership, so a device found here stays valid for its holder even if
// simrx_reset empties the list meanwhile.
std::shared_ptr<sim_device> sim_find(int id)
{
    for (auto &d : devices)
        if (d->id == id)
            return d;
    return nullptr;
}

bool sim_handle_alive(const libusb_device_handle *handle, const sim_device *device)
{
    // Presence alone is not enough: a handle opened at generation 0 must stay dead once a re-plug
    // has raised the device to generation 1.
    return device->present && handle->generation == device->generation;
}

void sim_misuse(const char *what)
{
    // The counter is a plain int, so the caller must hold the bus lock.
    misuse_count++;
    fprintf(stderr, "simrx: libusb misuse: %s\n", what);
}

int &sim_open_handles()
{
    return open_handles;
}

int &sim_context_count()
{
    return contexts;
}

int32_t &sim_alloc_failure()
{
    return alloc_failure;
}

extern "C" {

int simrx_add_device(const simrx_device_config *config)
{
    auto d = std::make_shared<sim_device>();
    // The device is set up before the lock is taken, which is fine because no other thread can see
    // it yet.
    rx_model_init(d.get(), config);
    guard lock(bus_lock);
    // Removed devices stay in the list, so the last entry carries the highest number and none is
    // reused before a reset. After adding 0 and 1 and removing 1, the next device is 2.
    d->id = devices.empty() ? 0 : devices.back()->id + 1;
    devices.push_back(d);
    return d->id;
}

int simrx_add_receiver(uint64_t serial)
{
    simrx_device_config config;
    simrx_config_default(&config, serial);
    return simrx_add_device(&config);
}

void simrx_remove_device(int id)
{
    with_device(id, [](sim_device &d) {
        // The entry is marked, not erased, so its log and counters stay readable. The removed flag
        // makes simrx_replug ignore it.
        d.present = false;
        d.removed = true;
    });
    bus_wake.notify_all();
}

void simrx_reset(void)
{
    // open_handles and contexts keep their values, since they count objects the driver still owns.
    guard lock(bus_lock);
    devices.clear();
    misuse_count = 0;
    alloc_failure = -1;
    bus_wake.notify_all();
}

int simrx_device_count(void)
{
    guard lock(bus_lock);
    int n = 0;
    for (auto &d : devices)
        n += d->present;
    return n;
}

void simrx_set_source_ramp(int id)
{
    with_device(id, [](sim_device &d) { d.source = SOURCE_RAMP; });
}

void simrx_set_source(int id, simrx_source_fn fn, void *user)
{
    // Switching the source does not rewind the stream: the new function is first called with the
    // device's current index.
    with_device(id, [&](sim_device &d) {
        d.source = SOURCE_FUNCTION;
        d.source_fn = fn;
        d.source_user = user;
    });
}

int simrx_set_source_file(int id, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    auto samples = std::make_shared<std::vector<uint16_t>>();
    unsigned char pair[2];
    // Building each sample from two bytes makes the result independent of the host's byte order:
    // 0x34, 0x12 gives 0x1234. A single byte left at the end is dropped.
    while (fread(pair, 1, 2, f) == 2)
        samples->push_back((uint16_t)(pair[0] | pair[1] << 8));
    fclose(f);
    // An empty file is refused because looped playback takes the stream index modulo the sample
    // count.
    if (samples->empty())
        return -1;
    // Stays -1 if no device has this number, so a file that was read correctly can still report
    // failure.
    int result = -1;
    with_device(id, [&](sim_device &d) {
        d.source = SOURCE_FILE;
        d.file = samples;
        result = 0;
    });
    return result;
}

void simrx_set_source_samples(int id, const uint16_t *samples, size_t count)
{
    // The samples are copied before the lock is taken, so a large array does not hold up the bus.
    auto copy = std::make_shared<std::vector<uint16_t>>(samples, samples + count);
    with_device(id, [&](sim_device &d) {
        d.source = SOURCE_FILE;
        d.file = copy;
    });
}

void simrx_set_completion_hook(int id, simrx_completion_fn fn, void *user)
{
    // A completion already taken carries its own copy of fn and user, so the previous hook may
    // still run after this returns, and its user data must remain valid until then.
    with_device(id, [&](sim_device &d) {
        d.completion_fn = fn;
        d.completion_user = user;
    });
}

void simrx_set_source_tone(int id, uint16_t amplitude, uint32_t period, uint32_t burst_interval)
{
    with_device(id, [&](sim_device &d) {
        d.source = SOURCE_TONE;
        d.tone_amplitude = amplitude;
        d.tone_period = period;
        d.burst_interval = burst_interval;
    });
}

void simrx_set_gain_model(int id, double db_per_step, int reference_gain)
{
    with_device(id, [&](sim_device &d) {
        d.db_per_step = db_per_step;
        d.reference_gain = reference_gain;
    });
}

int simrx_last_gain(int id)
{
    int g = -1;
    with_device(id, [&](sim_device &d) { g = sim_combined_gain(&d); });
    return g;
}

void simrx_stage_gains(int id, int *lna, int *mixer, int *vga)
{
    *lna = *mixer = *vga = -1;
    with_device(id, [&](sim_device &d) {
        *lna = d.lna;
        *mixer = d.mixer;
        *vga = d.vga;
    });
}

void simrx_set_paced(int id, int paced)
{
    with_device(id, [&](sim_device &d) {
        // Pacing compares samples sent with time since the epoch, so both restart here. Otherwise
        // 50 million samples sent unpaced would delay the next transfer by 5 seconds at 10 MSPS.
        d.paced = paced != 0;
        d.pace_epoch = sim_clock::now();
        d.pace_samples = 0;
    });
    bus_wake.notify_all();
}

void simrx_unplug(int id)
{
    // The generation stays as it is; only a re-plug raises it. The wake-up lets event handlers end
    // the device's transfers at once.
    with_device(id, [](sim_device &d) { d.present = false; });
    bus_wake.notify_all();
}

void simrx_replug(int id)
{
    with_device(id, [](sim_device &d) {
        if (d.removed || d.present)
            return;
        d.present = true;
        d.generation++;
        // A re-plugged receiver starts with receiver mode off, so bulk data flows only after the
        // driver turns it on again.
        d.receiver_mode = 0;
    });
    bus_wake.notify_all();
}

void simrx_set_stalled(int id, int stalled)
{
    with_device(id, [&](sim_device &d) { d.stalled = stalled != 0; });
    bus_wake.notify_all();
}

void simrx_fail_request(int id, uint8_t request, int times)
{
    with_device(id, [&](sim_device &d) { d.fail_times[request] = times; });
}

void simrx_short_transfer(int id, uint32_t after)
{
    with_device(id, [&](sim_device &d) { d.short_after = after; });
}

void simrx_fail_submit(int id, int32_t after)
{
    // libusb_submit_transfer counts this down: with 2, two submissions succeed, the third fails
    // and the fault clears itself.
    with_device(id, [&](sim_device &d) { d.fail_submit_after = after; });
}

void simrx_fail_alloc_transfer(int32_t after)
{
    guard lock(bus_lock);
    alloc_failure = after;
}

size_t simrx_request_count(int id)
{
    size_t n = 0;
    with_device(id, [&](sim_device &d) { n = d.log.size(); });
    return n;
}

int simrx_get_request(int id, size_t i, simrx_request *out)
{
    int result = -1;
    with_device(id, [&](sim_device &d) {
        // The entry is copied out under the lock because the log may grow at any time; out is left
        // untouched when the index is out of range.
        if (i < d.log.size()) {
            *out = d.log[i];
            result = 0;
        }
    });
    return result;
}

void simrx_clear_requests(int id)
{
    with_device(id, [](sim_device &d) { d.log.clear(); });
}

int simrx_receiver_mode(int id)
{
    int v = 0;
    with_device(id, [&](sim_device &d) { v = d.receiver_mode; });
    return v;
}

uint32_t simrx_frequency(int id)
{
    uint32_t v = 0;
    with_device(id, [&](sim_device &d) { v = d.frequency; });
    return v;
}

uint32_t simrx_sample_rate(int id)
{
    uint32_t v = 0;
    with_device(id, [&](sim_device &d) { v = d.sample_rate; });
    return v;
}

int simrx_packing(int id)
{
    int v = 0;
    with_device(id, [&](sim_device &d) { v = d.packing; });
    return v;
}

int simrx_gpio(int id, uint8_t pin)
{
    int v = 0;
    with_device(id, [&](sim_device &d) { v = d.gpio[pin]; });
    return v;
}

uint8_t simrx_tuner_register(int id, uint8_t reg)
{
    uint8_t v = 0;
    with_device(id, [&](sim_device &d) { v = d.tuner_registers[reg]; });
    return v;
}

const uint8_t *simrx_flash(int id)
{
    const uint8_t *p = nullptr;
    // The pointer leads into the device's own storage, so it must not be used after simrx_reset
    // has dropped the device.
    with_device(id, [&](sim_device &d) { p = d.flash.data(); });
    return p;
}

uint64_t simrx_samples_streamed(int id)
{
    uint64_t v = 0;
    with_device(id, [&](sim_device &d) { v = d.samples_streamed; });
    return v;
}

uint64_t simrx_completions(int id)
{
    uint64_t v = 0;
    // Shortened transfers count here too, unlike in samples_streamed.
    with_device(id, [&](sim_device &d) { v = d.completions; });
    return v;
}

int simrx_transfers_in_flight(int id)
{
    int v = 0;
    with_device(id, [&](sim_device &d) { v = d.in_flight; });
    return v;
}

int simrx_open_handles(void)
{
    guard lock(bus_lock);
    return open_handles;
}

int simrx_contexts(void)
{
    guard lock(bus_lock);
    return contexts;
}

int simrx_misuse_count(void)
{
    guard lock(bus_lock);
    return misuse_count;
}

} // extern "C"
