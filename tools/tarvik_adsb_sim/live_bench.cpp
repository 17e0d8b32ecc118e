// tarvik_live_bench: runs the simulated-receiver build on synthesised traffic
// and measures what a live session costs and how fast frames get out:
//   - CPU time per thread of the program, as percent of one core, with and
//     without the simulated receiver's own event thread;
//   - lost-sample reports, and the last preamble filter the CPU target chose;
//   - latency from the arrival of a frame's last sample (its transfer's
//     completion) to the frame's receipt by a Beast client on 127.0.0.1.
//
// usage: tarvik_live_bench [-m MHz] [-d seconds] [-w warm-up seconds]
//                          [-a aircraft] [-k] [-- program options...]
// -k keeps the scene, scenario, report and logs in the temporary folder.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "synth.h"

namespace {

// Renders one second of traffic to a file, starts the simulated receiver program on it as a child
// process, and connects to it as a client. A reader thread stamps incoming frames while main
// samples the child's per-thread CPU ticks at both ends of the measuring window. Once the child
// has been stopped, its report, arrival list and captured standard error are read and turned into
// the printed figures. Receipt times are subtracted from arrival times written by another process,
// so both must come from the same system-wide monotonic clock. The frame list belongs to the
// reader thread until it is joined.
int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// ts12 is the frame's own timestamp in 12 MHz ticks, len the message bytes without timestamp and
// signal level, ns the local time of receipt.
struct received {
    uint64_t ts12;
    uint32_t len;
    int64_t ns;
};

// Reads Beast frames (timestamps and lengths only) until the peer closes.
void read_beast(int fd, std::vector<received> *out)
{
    std::vector<uint8_t> body;
    // Stage 0 waits for 0x1A, stage 1 takes the type, stage 2 collects the body. This state is
    // kept outside the receive loop because a frame may be split over several recv calls.
    int stage = 0, type = 0;
    bool escape = false;
    size_t want = 0;
    uint8_t buf[65536];
    while (true) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        // Taken once per recv, before parsing, so frames that complete in the same buffer share a
        // time and parsing does not add to their latency.
        const int64_t t = now_ns();
        for (ssize_t i = 0; i < n; i++) {
            const uint8_t c = buf[i];
            if (stage == 0) {
                stage = c == 0x1A ? 1 : 0;
            } else if (stage == 1) {
                type = c;
                // The body is 6 timestamp bytes, 1 signal byte and the message: 21 bytes for type
                // '3', 14 for '2', otherwise 9.
                want = 7 + (c == '3' ? 14 : c == '2' ? 7 : 2);
                body.clear();
                stage = 2;
            } else {
                // A 0x1A inside the body is sent twice. The first only sets escape and the second
                // is stored, so 1A 1A counts as one byte towards want.
                if (c == 0x1A && !escape) {
                    escape = true;
                    continue;
                }
                escape = false;
                body.push_back(c);
                if (body.size() == want) {
                    uint64_t ts = 0;
                    // The timestamp is sent with its highest byte first.
                    for (int k = 0; k < 6; k++)
                        ts = ts << 8 | body[k];
                    out->push_back({ts, (uint32_t)(want - 7), t});
                    stage = 0;
                    (void)type;
                }
            }
        }
    }
}

// Name of a thread of pid.
std::string thread_name(pid_t pid, long tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%ld/comm", (int)pid, tid);
    FILE *f = fopen(path, "r");
    char name[64] = "?";
    if (f != nullptr) {
        if (fgets(name, sizeof name, f) == nullptr)
            snprintf(name, sizeof name, "?");
        fclose(f);
    }
    name[strcspn(name, "\n")] = 0;
    return name;
}

// utime + stime in clock ticks per thread of pid.
std::map<long, long long> thread_ticks(pid_t pid)
{
    std::map<long, long long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
        // A thread may end between the directory read and this open; it is then left out.
        if (f == nullptr)
            continue;
        char line[1024];
        if (fgets(line, sizeof line, f) != nullptr) {
            // The thread name in parentheses may itself contain spaces or ')', so fields are
            // counted from the last ')'. p + 2 is the state letter; eleven fields are skipped to
            // reach utime and stime.
            const char *p = strrchr(line, ')');
            unsigned long long ut = 0, st = 0;
            if (p != nullptr &&
                sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut,
                       &st) == 2)
                out[atol(e->d_name)] = (long long)(ut + st);
        }
        fclose(f);
    }
    closedir(d);
    return out;
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t mhz = 12;
    double seconds = 20, warmup = 3;
    uint32_t aircraft = 50;
    bool keep = false;
    int opt;
    while ((opt = getopt(argc, argv, "m:d:w:a:k")) != -1) {
        switch (opt) {
        case 'm': mhz = (uint32_t)atoi(optarg); break;
        case 'd': seconds = atof(optarg); break;
        case 'w': warmup = atof(optarg); break;
        case 'a': aircraft = (uint32_t)atoi(optarg); break;
        case 'k': keep = true; break;
        default:
            fprintf(stderr, "usage: %s [-m MHz] [-d s] [-w s] [-a n] [-k] [-- options]\n",
                    argv[0]);
            return 2;
        }
    }
    // getopt stops behind "--", so what remains is handed to the program unchanged.
    std::vector<std::string> extra(argv + optind, argv + argc);
    // r is the samples in one half-microsecond chip: 6 at 12 MHz.
    const uint32_t rate = mhz * 1000000u, r = rate / 2000000u;

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/tarvik_live_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    // One second of realistic traffic, looped.
    synth_scene_config scene = synth_default_scene(rate);
    scene.aircraft = aircraft;
    synth_reply *replies = nullptr;
    const size_t count = synth_random_scene(&scene, &replies);
    synth_config cfg = synth_default_config(rate);
    cfg.noise_rms = scene.noise_rms;
    // rate samples are exactly one second, matching the default scene's duration; change both
    // together or the loop will cut replies off or end in bare noise.
    std::vector<uint16_t> samples(rate);
    synth_render(&cfg, replies, count, 0, samples.data(), samples.size());
    free(replies);
    FILE *f = fopen((dir + "/scene.raw").c_str(), "wb");
    if (f == nullptr || fwrite(samples.data(), 2, samples.size(), f) != samples.size())
        return 1;
    fclose(f);
    f = fopen((dir + "/scenario").c_str(), "w");
    fprintf(f, "source %s/scene.raw\narrivals %s/arrivals\nreport %s/report\n", dir.c_str(),
            dir.c_str(), dir.c_str());
    fclose(f);

    // A free port for the Beast listener.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one. The socket
    // is then closed so that the program can listen there.
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &alen);
    const uint16_t port = ntohs(a.sin_port);
    close(s);

    std::string program = argv[0];
    // Looks beside this executable: "build/tarvik_live_bench" gives "build/tarvik_adsb_sim".
    // Without a slash rfind returns npos, npos + 1 wraps to 0, and the bare name remains.
    program = program.substr(0, program.rfind('/') + 1) + "tarvik_adsb_sim";
    std::vector<std::string> args = {program, "-m", std::to_string(mhz), "-l",
                                     std::to_string(port) + ":beast"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string err_path = dir + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        freopen(err_path.c_str(), "w", stderr);
        setenv("TARVIK_SIM_SCENARIO", (dir + "/scenario").c_str(), 1);
        std::vector<char *> av;
        // These pointers refer to the strings in args, which must stay unchanged until execv.
        for (std::string &x : args)
            av.push_back(x.data());
        av.push_back(nullptr);
        execv(program.c_str(), av.data());
        // _exit rather than exit, so that the child does not flush stdio buffers copied from the
        // parent.
        _exit(127);
    }

    int c = -1;
    // Allows the program about 5 s to start listening: 100 tries with 50 ms between them, each on
    // a new socket.
    for (int i = 0; i < 100 && c < 0; i++) {
        c = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_port = htons(port);
        if (connect(c, (sockaddr *)&a, sizeof a) != 0) {
            close(c);
            c = -1;
            usleep(50000);
        }
    }
    if (c < 0) {
        fprintf(stderr, "cannot connect to the program\n");
        kill(pid, SIGKILL);
        return 1;
    }
    std::vector<received> frames;
    std::thread reader(read_beast, c, &frames);

    usleep((useconds_t)(warmup * 1e6));
    // Ticks are read just before the clock at both ends of the window, so the time spent reading
    // /proc shifts both ends alike.
    const std::map<long, long long> t0 = thread_ticks(pid);
    const int64_t w0 = now_ns();
    usleep((useconds_t)(seconds * 1e6));
    const std::map<long, long long> t1 = thread_ticks(pid);
    const int64_t w1 = now_ns();
    std::map<long, std::string> names;
    // Names must be fetched while the program runs, as its /proc entries disappear when it exits.
    for (const auto &[tid, ticks] : t1)
        names[tid] = thread_name(pid, tid);
    // The program's exit closes the connection, which ends read_beast and lets the join return.
    // The report and arrivals are read only after the exit.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(c);

    const std::string report = read_file(dir + "/report");
    long event_tid = 0;
    const size_t et = report.find("event_thread ");
    // 13 is the length of the search text with its space. Without that line event_tid stays 0 and
    // no thread is counted as the event thread.
    if (et != std::string::npos)
        event_tid = atol(report.c_str() + et + 13);
    const double hz = (double)sysconf(_SC_CLK_TCK), wall = (double)(w1 - w0) * 1e-9;
    double total = 0, event = 0;
    std::vector<std::pair<double, std::string>> per_thread;
    for (const auto &[tid, ticks] : t1) {
        auto it = t0.find(tid);
        // 150 ticks at 100 per second over 20 s are 1.5 s of CPU, or 7.5 %. A thread that started
        // inside the window has no entry in t0 and counts from 0.
        const double used = (double)(ticks - (it != t0.end() ? it->second : 0)) / hz / wall * 100;
        total += used;
        if (tid == event_tid)
            event = used;
        else
            per_thread.push_back({used, names[tid]});
    }
    // Sorting through reverse iterators puts the largest share first.
    std::sort(per_thread.rbegin(), per_thread.rend());
    const std::string err = read_file(err_path);
    size_t lost = 0;
    for (size_t p = err.find("/!\\ Lost "); p != std::string::npos; p = err.find("/!\\ Lost ", p + 1))
        lost++;

    printf("rate %u MSPS, %.1f s measured, exit status %d\n", mhz, wall,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    printf("cpu: %.1f %% of one core in all; %.1f %% without the simulated receiver's event "
           "thread (%.1f %%)\n",
           total, total - event, event);
    printf("cpu per thread (%%, largest first):");
    for (const auto &[u, name] : per_thread)
        printf(" %s %.1f,", name.c_str(), u);
    printf("\nlost-sample reports: %zu\n", lost);
    const size_t last = err.rfind("preamble_filter: ");
    // Cuts out the whole line around the match with its newline. If it is the first line, rfind
    // returns npos and the unsigned arithmetic still gives position 0 and the right length.
    if (last != std::string::npos)
        printf("last CPU target line: %s", err.substr(err.rfind('\n', last) + 1,
                                                       err.find('\n', last) - err.rfind('\n', last))
                                               .c_str());

    // Latency: frame end in stream samples, then its transfer's arrival.
    std::vector<std::pair<uint64_t, int64_t>> arrivals;
    FILE *af = fopen((dir + "/arrivals").c_str(), "r");
    unsigned long long idx;
    long long ns;
    while (af != nullptr && fscanf(af, "%llu %lld", &idx, &ns) == 2)
        arrivals.push_back({idx, ns});
    if (af != nullptr)
        fclose(af);
    std::vector<double> lat_ms;
    for (const received &x : frames) {
        // Frames from the warm-up or received after the window do not count.
        if (x.ns < w0 || x.ns > w1)
            continue;
        // At 20 MHz, 12000 ticks become 20000 samples. In the step below, a 14-byte frame ends 240
        // chips after its preamble start, so end equals ts; a 7-byte frame ends 112 chips earlier,
        // 672 samples at 12 MHz.
        const uint64_t ts = x.ts12 * rate / 12000000u; // 12 MHz clock to samples
        // The envelope history puts timestamps 240 chips' worth after the
        // preamble; the frame ends 16 + 16 x len chips after it.
        const uint64_t end = ts - 240 * r + (16 + 16 * (uint64_t)x.len) * r;
        // INT64_MAX as the second member sorts behind any arrival with the same index, so the
        // search gives the first arrival whose index is greater than end. It needs the list in
        // ascending order.
        auto it = std::upper_bound(arrivals.begin(), arrivals.end(), std::make_pair(end, INT64_MAX));
        if (it == arrivals.end())
            continue;
        lat_ms.push_back((double)(x.ns - it->second) * 1e-6);
    }
    std::sort(lat_ms.begin(), lat_ms.end());
    if (!lat_ms.empty()) {
        // The position is rounded down: with 101 values p90 is element 90. The list must not be
        // empty, or size() - 1 would wrap.
        auto pct = [&](double p) { return lat_ms[(size_t)(p * (double)(lat_ms.size() - 1))]; };
        printf("latency sample->client over %zu frames: min %.1f ms, median %.1f ms, p90 %.1f "
               "ms, p99 %.1f ms, max %.1f ms\n",
               lat_ms.size(), lat_ms.front(), pct(0.5), pct(0.9), pct(0.99), lat_ms.back());
    }
    if (keep) {
        printf("files in %s\n", dir.c_str());
        return 0;
    }
    // The scene is tens of megabytes: a series of runs would fill /tmp.
    for (const char *name : {"scene.raw", "scenario", "arrivals", "report", "stderr"})
        unlink((dir + "/" + name).c_str());
    // rmdir removes only an empty directory, so it has to follow the unlink calls.
    rmdir(dir.c_str());
    return 0;
}
