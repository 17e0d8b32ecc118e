// tarvik_adsb_sim: the program's own code linked with the simulated receiver
// instead of libusb. The command line is the program's; what the simulated
// bus holds, what the receivers stream and which faults happen when is read
// from the scenario file named by TARVIK_SIM_SCENARIO (only this build reads
// it). Without it one receiver streams mid-scale silence, paced.
//
// Scenario lines ("#" starts a comment):
//   receiver <serial hex>       plug a receiver in (repeatable); without any
//                               line one receiver with serial 1 is plugged in
//   no_receiver                 an empty bus
//   source <path>               raw little-endian uint16 samples, played in a
//                               loop by every receiver
//   paced 0|1                   1 (default): real time at the sample rate set
//   speed <factor>              pace at factor x the sample rate (unpaced bus,
//                               paced by the source)
//   lossless                    a transfer waits until the driver's ring has
//                               room for it, so a slow program falls behind
//                               in sample time instead of losing samples
//   gain_model <dB/step> <ref>  signal level follows the gain
//   cpus <n>                    run the whole program on the first n CPUs
//                               it may use (a slow machine, and a test that
//                               overloads it leaves the other CPUs alone)
//   report <path>               written at exit: bus state and request log
//   arrivals <path>             written at exit: per completed transfer of
//                               receiver 0, the stream index past its last
//                               sample and the monotonic clock in ns
//   fail_request <req> <times>  vendor request req of receiver 0 fails the
//                               next times times (-1 always)
//   at <ms> <action> [<id>]     from program start: unplug, replug, stall,
//                               unstall (receiver id, default 0); at 0 ms
//                               before the program starts
//   at <ms> fail <req> <times>  as fail_request, later
//   on_signal <action> [<id>]   the same actions, one per SIGUSR1 sent to the
//                               process, in the order of these lines
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "autogain.h"
#include "device.h"
#include "scenario.h"
#include "simrx.h"

int tarvik_adsb_main(int argc, char **argv);

namespace {

sim::scenario sc;
timespec program_start;

double seconds_since(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Arrival log of receiver 0, for latency measurements; filled by the thread
// that handles USB events only, read at exit.
struct arrival {
    uint64_t end_index;
    int64_t ns;
};
constexpr size_t ARRIVALS_MAX = 1 << 20;
std::vector<arrival> arrival_log;
std::atomic<size_t> arrival_count{0};
std::atomic<long> event_thread_id{0};

// Lossless streaming: only the event thread, which runs the sources, fills
// the ring, so room seen here is still there when this transfer completes.
// The device stays valid meanwhile: a stop waits for the event thread.
void wait_for_ring_room()
{
    tarvik_device *d = device_in_use.load();
    if (d == nullptr)
        return;
    while (d->streaming.load() && !d->stop_requested.load()) {
        pthread_mutex_lock(&d->consumer_lock);
        const bool room = d->ring_count < tarvik_ring_slots;
        pthread_mutex_unlock(&d->consumer_lock);
        if (room)
            return;
        usleep(200);
    }
}

// Runs before each completion takes its samples from the looped source.
void before_completion(uint64_t first_index, uint32_t count, void *user)
{
    if (sc.lossless)
        wait_for_ring_room();
    if ((intptr_t)user == 0) {
        event_thread_id.store((long)syscall(SYS_gettid));
        const size_t n = arrival_count.load(std::memory_order_relaxed);
        if (n < arrival_log.size()) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            arrival_log[n] = {first_index + count, (int64_t)now.tv_sec * 1000000000 + now.tv_nsec};
            arrival_count.store(n + 1, std::memory_order_release);
        }
    }
    if (sc.speed > 0.0) {
        // Hold the completion back until its samples are due. A new stream or
        // a gap starts the clock again. One device streams at a time here.
        static uint64_t base_index, next_index;
        static timespec base_time;
        if (first_index != next_index || first_index == 0) {
            base_index = first_index;
            clock_gettime(CLOCK_MONOTONIC, &base_time);
        }
        next_index = first_index + count;
        const int id = (int)(intptr_t)user;
        const uint32_t rate = simrx_sample_rate(id) ? simrx_sample_rate(id) : 20000000u;
        const double due = (double)(next_index - base_index) / (rate * sc.speed);
        const double wait = due - seconds_since(base_time);
        if (wait > 0) {
            timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&t, nullptr);
        }
    }
}

void perform(const sim::timed_action &t)
{
    fprintf(stderr, "sim: %s %d\n", t.action, t.id);
    if (strcmp(t.action, "unplug") == 0)
        simrx_unplug(t.id);
    else if (strcmp(t.action, "replug") == 0)
        simrx_replug(t.id);
    else if (strcmp(t.action, "stall") == 0)
        simrx_set_stalled(t.id, 1);
    else if (strcmp(t.action, "unstall") == 0)
        simrx_set_stalled(t.id, 0);
    else if (strcmp(t.action, "fail") == 0)
        simrx_fail_request(0, (uint8_t)t.id, t.times); // id holds the request
    else
        fprintf(stderr, "sim: unknown action %s\n", t.action);
}

// The fault thread ends (and is joined) at exit, before the simulated bus
// goes away.
pthread_t actions_thread;
pthread_mutex_t actions_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t actions_wake = PTHREAD_COND_INITIALIZER;
bool actions_exit;

void *actions_threadproc(void *)
{
    for (const sim::timed_action &t : sc.actions) {
        timespec due;
        clock_gettime(CLOCK_REALTIME, &due);
        const double wait = t.at_ms * 1e-3 - seconds_since(program_start);
        if (wait > 0) {
            const long long ns = (long long)due.tv_nsec + (long long)(wait * 1e9);
            due.tv_sec += (time_t)(ns / 1000000000);
            due.tv_nsec = (long)(ns % 1000000000);
        }
        pthread_mutex_lock(&actions_lock);
        while (!actions_exit && pthread_cond_timedwait(&actions_wake, &actions_lock, &due) == 0) {
        }
        const bool leave = actions_exit;
        pthread_mutex_unlock(&actions_lock);
        if (leave)
            break;
        perform(t);
    }
    return nullptr;
}

// SIGUSR1 stays blocked in every thread (the program's threads inherit the
// mask from main), so no call of the program is interrupted by it; this
// thread takes it with sigwait. Another SIGUSR1 from itself ends it.
pthread_t signal_thread;
std::atomic<bool> signal_exit{false};

void *signal_threadproc(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (const sim::timed_action &t : sc.signal_actions) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || signal_exit.load())
            break;
        perform(t);
    }
    return nullptr;
}

void stop_signal_actions()
{
    signal_exit.store(true);
    pthread_kill(signal_thread, SIGUSR1);
    pthread_join(signal_thread, nullptr);
}

void stop_actions()
{
    pthread_mutex_lock(&actions_lock);
    actions_exit = true;
    pthread_cond_signal(&actions_wake);
    pthread_mutex_unlock(&actions_lock);
    pthread_join(actions_thread, nullptr);
}

void write_arrivals()
{
    FILE *f = fopen(sc.arrivals, "w");
    if (f == nullptr)
        return;
    const size_t n = arrival_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        fprintf(f, "%llu %lld\n", (unsigned long long)arrival_log[i].end_index,
                (long long)arrival_log[i].ns);
    fclose(f);
}

void write_report()
{
    if (sc.arrivals[0] != 0)
        write_arrivals();
    if (sc.report[0] == 0)
        return;
    FILE *f = fopen(sc.report, "w");
    if (f == nullptr)
        return;
    fprintf(f, "event_thread %ld\n", event_thread_id.load());
    const int devices = simrx_device_count();
    fprintf(f, "devices %d\n", devices);
    fprintf(f, "open_handles %d\n", simrx_open_handles());
    fprintf(f, "contexts %d\n", simrx_contexts());
    fprintf(f, "misuse %d\n", simrx_misuse_count());
    for (int id = 0; id < devices; id++) {
        fprintf(f, "device %d\n", id);
        fprintf(f, "last_gain %d\n", simrx_last_gain(id));
        fprintf(f, "frequency %u\n", simrx_frequency(id));
        fprintf(f, "sample_rate %u\n", simrx_sample_rate(id));
        fprintf(f, "packing %d\n", simrx_packing(id));
        fprintf(f, "bias %d\n", simrx_gpio(id, 45));
        fprintf(f, "receiver_mode %d\n", simrx_receiver_mode(id));
        for (uint8_t reg : {10, 11, 26})
            fprintf(f, "tuner_%u %u\n", reg, simrx_tuner_register(id, reg));
        fprintf(f, "samples_streamed %llu\n", (unsigned long long)simrx_samples_streamed(id));
        const size_t n = simrx_request_count(id);
        for (size_t i = 0; i < n; i++) {
            simrx_request r;
            if (simrx_get_request(id, i, &r) != 0)
                break;
            fprintf(f, "request %02X %u %u %u %u %d\n", r.request_type, r.request, r.value,
                    r.index, r.length, r.result);
        }
    }
    fclose(f);
}

// Threads created later inherit the affinity of the main thread.
void limit_cpus(int n)
{
    cpu_set_t allowed, chosen;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    CPU_ZERO(&chosen);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; c++) {
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &chosen);
            taken++;
        }
    }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
        fprintf(stderr, "sim: cannot limit the CPUs: %s\n", strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
    clock_gettime(CLOCK_MONOTONIC, &program_start);
    const char *path = getenv("TARVIK_SIM_SCENARIO");
    if (path != nullptr && path[0] != 0 && !sim::scenario_load(path, &sc))
        return 2;
    if (sc.cpus > 0)
        limit_cpus(sc.cpus);
    if (sc.arrivals[0] != 0)
        arrival_log.resize(ARRIVALS_MAX);
    if (!sc.no_receiver) {
        if (sc.receivers.empty())
            sc.receivers.push_back(1);
        for (uint64_t serial : sc.receivers) {
            const int id = simrx_add_receiver(serial);
            // The receivers play the scenario's samples in a loop: sample i of
            // the stream is sample i mod length of the file, so every stream
            // position is known to the tests. Silence is a loop of one
            // packing group.
            const std::vector<uint16_t> silence(8, 2048);
            const std::vector<uint16_t> &loop = sc.samples.empty() ? silence : sc.samples;
            simrx_set_source_samples(id, loop.data(), loop.size());
            simrx_set_completion_hook(id, before_completion, (void *)(intptr_t)id);
            simrx_set_paced(id, sc.speed > 0.0 ? 0 : sc.paced);
            if (sc.gain_model)
                simrx_set_gain_model(id, sc.gain_db_per_step, sc.gain_reference);
        }
        std::vector<uint16_t>().swap(sc.samples); // the receivers hold copies
        for (const sim::request_failure &f : sc.failures)
            simrx_fail_request(0, (uint8_t)f.request, f.times);
    }
    atexit(write_report);
    // Actions at 0 ms come before the program starts: a receiver stalled
    // from the start streams its first sample only once unstalled.
    while (!sc.actions.empty() && sc.actions.front().at_ms <= 0) {
        perform(sc.actions.front());
        sc.actions.erase(sc.actions.begin());
    }
    if (!sc.signal_actions.empty()) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (pthread_create(&signal_thread, nullptr, signal_threadproc, nullptr) == 0)
            atexit(stop_signal_actions);
        else
            fprintf(stderr, "sim: cannot start the signal thread\n");
    }
    if (!sc.actions.empty()) {
        if (pthread_create(&actions_thread, nullptr, actions_threadproc, nullptr) == 0)
            atexit(stop_actions);
        else
            fprintf(stderr, "sim: cannot start the fault thread\n");
    }
    return tarvik_adsb_main(argc, argv);
}
