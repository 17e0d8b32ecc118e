// Support for tests that run the program built with the simulated receiver:
// scenario and scene files, the process with its captured output, TCP
// clients on 127.0.0.1, and matching received frames to the scene.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "synth.h"

namespace live {

inline std::string sim_program()
{
    return std::string(TARVIK_BINARY_DIR) + "/tools/tarvik_adsb_sim/tarvik_adsb_sim";
}

// Directories made by temp_dir; removed at exit unless a test failed, so a
// failure leaves its scene, scenario and report behind to look at.
struct temp_dirs {
    std::vector<std::string> dirs;
    ~temp_dirs()
    {
        if (::testing::UnitTest::GetInstance()->failed_test_count() != 0)
            return;
        for (const std::string &d : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }
};
inline temp_dirs made_dirs;

// A fresh directory for one test's files.
inline std::string temp_dir(const char *name)
{
    std::string pattern = std::string("/tmp/tarvik_live_") + name + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    const char *dir = mkdtemp(buf.data());
    if (dir == nullptr)
        return "/tmp";
    made_dirs.dirs.push_back(dir);
    return dir;
}

inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string read_text(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// ---- scene -----------------------------------------------------------------

struct reply {
    uint8_t msg[14];
    uint32_t len;
    uint64_t start; // sample within the period
    double amplitude;
    std::string hex() const
    {
        char s[29];
        for (uint32_t i = 0; i < len; i++)
            snprintf(s + 2 * i, 3, "%02X", msg[i]);
        return std::string(s, 2 * len);
    }
    int df() const { return msg[0] >> 3; }
};

// A stretch of samples played in a loop by the simulated receiver: stream
// sample i is sample i mod period of the scene.
struct scene {
    uint32_t samplerate = 12000000;
    uint64_t period = 600000;
    double noise_rms = 8.0;
    std::vector<reply> replies;

    // Adds a valid message of format df for address; seed varies the body.
    void add(uint32_t df, uint32_t address, uint64_t seed, uint64_t start, double amplitude)
    {
        reply r{};
        r.len = synth_random_message(r.msg, df, address, seed);
        r.start = start;
        r.amplitude = amplitude;
        replies.push_back(r);
    }

    bool write(const std::string &path) const
    {
        std::vector<synth_reply> all;
        for (const reply &r : replies) {
            synth_reply s{};
            memcpy(s.msg, r.msg, sizeof s.msg);
            s.len = r.len;
            s.start = (double)r.start;
            s.amplitude = r.amplitude;
            all.push_back(s);
        }
        synth_config cfg = synth_default_config(samplerate);
        cfg.noise_rms = noise_rms;
        std::vector<uint16_t> samples(period);
        synth_render(&cfg, all.data(), all.size(), 0, samples.data(), samples.size());
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr)
            return false;
        bool ok = true;
        for (uint16_t v : samples) {
            const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
            ok = ok && fwrite(b, 1, 2, f) == 2;
        }
        return fclose(f) == 0 && ok;
    }
};

// A received frame: message bytes and its timestamp in samples.
struct frame {
    std::vector<uint8_t> msg;
    uint64_t timestamp;
    uint32_t level;
};

// Where each received frame lies in the looped scene. offset is the
// difference between a frame's timestamp and its reply's stream position
// (mod period) that most frames share; every frame must show it within
// tolerance, and every message must be one of the scene's.
struct match_result {
    bool ok = true;
    std::string error;
    int64_t offset = 0;
    std::vector<int64_t> cycle;   // per frame: index of the period it lies in
    std::vector<size_t> reply_of; // per frame: index into scene.replies
};

inline match_result match_frames(const scene &sc, const std::vector<frame> &frames,
                                 int64_t tolerance)
{
    match_result m;
    std::map<std::string, size_t> by_hex;
    for (size_t i = 0; i < sc.replies.size(); i++)
        by_hex[sc.replies[i].hex()] = i;
    const int64_t P = (int64_t)sc.period;
    auto wrap = [P](int64_t x) {
        x %= P;
        if (x > P / 2)
            x -= P;
        if (x < -P / 2)
            x += P;
        return x;
    };
    // First the reply of every frame and its offset from the reply's place.
    std::vector<size_t> which(frames.size());
    std::vector<int64_t> offsets(frames.size());
    for (size_t f = 0; f < frames.size(); f++) {
        std::string hex;
        char b[3];
        for (uint8_t c : frames[f].msg) {
            snprintf(b, sizeof b, "%02X", c);
            hex += b;
        }
        auto it = by_hex.find(hex);
        if (it == by_hex.end()) {
            m.ok = false;
            m.error = "frame " + std::to_string(f) + " " + hex + " is not in the scene";
            return m;
        }
        which[f] = it->second;
        offsets[f] = (((int64_t)frames[f].timestamp - (int64_t)sc.replies[it->second].start) % P +
                      P) %
                     P;
    }
    // The common offset is the one most frames share.
    size_t best = 0;
    for (size_t f = 0; f < frames.size(); f++) {
        size_t n = 0;
        for (int64_t o : offsets)
            n += wrap(o - offsets[f]) >= -tolerance && wrap(o - offsets[f]) <= tolerance;
        if (n > best) {
            best = n;
            m.offset = offsets[f];
        }
    }
    for (size_t f = 0; f < frames.size(); f++) {
        const reply &r = sc.replies[which[f]];
        const std::string hex = r.hex();
        const int64_t d = offsets[f];
        int64_t diff = d - m.offset;
        if (diff > P / 2)
            diff -= P;
        if (diff < -P / 2)
            diff += P;
        if (diff < -tolerance || diff > tolerance) {
            m.ok = false;
            m.error = "frame " + std::to_string(f) + " " + hex + " at " +
                      std::to_string(frames[f].timestamp) + " is " + std::to_string(diff) +
                      " samples off its place in the scene";
            return m;
        }
        m.cycle.push_back(
            ((int64_t)frames[f].timestamp - m.offset - (int64_t)r.start + P / 2) / P);
        m.reply_of.push_back(which[f]);
    }
    return m;
}

// ---- the program -------------------------------------------------------------

class process {
public:
    // Largest file the program may write (RLIMIT_FSIZE, SIGXFSZ ignored), or -1.
    long long file_size_limit = -1;

    ~process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }

    // Starts the simulated-receiver build with args and the scenario file
    // (another program when given; no scenario when the path is empty).
    bool start(const std::vector<std::string> &args, const std::string &scenario_path,
               const std::string &program = sim_program())
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            return false;
        t0_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            close(out[1]);
            close(err[1]);
            if (!scenario_path.empty())
                setenv("TARVIK_SIM_SCENARIO", scenario_path.c_str(), 1);
            if (file_size_limit >= 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit lim = {(rlim_t)file_size_limit, (rlim_t)file_size_limit};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            std::vector<char *> argv;
            std::string path = program;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            for (std::string &a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
        return true;
    }

    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }

    std::string err()
    {
        std::lock_guard<std::mutex> g(m_);
        return err_;
    }
    std::string out()
    {
        std::lock_guard<std::mutex> g(m_);
        return out_;
    }
    std::vector<uint8_t> out_bytes()
    {
        std::lock_guard<std::mutex> g(m_);
        return std::vector<uint8_t>(out_.begin(), out_.end());
    }

    // Waits until standard error holds needle at least count times.
    bool wait_err(const std::string &needle, size_t count, double timeout_s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] {
            return count_of(err_, needle) >= count || eof_;
        }) && count_of(err_, needle) >= count;
    }

    // Waits until standard output holds at least n bytes.
    bool wait_out(size_t n, double timeout_s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s),
                            [&] { return out_.size() >= n || eof_; }) &&
               out_.size() >= n;
    }

    // Sends sig and waits for the end. Returns the exit status, 128 + signal
    // for a signal death, -1 on a time-out (the process is then killed).
    void signal(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    int stop(int sig, double timeout_s)
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        return wait_end(timeout_s);
    }

    int wait_end(double timeout_s)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        int status = 0;
        while (true) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                if (reader_.joinable())
                    reader_.join();
                return -1;
            }
            usleep(10000);
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        return -1;
    }

private:
    void read_loop(int o, int e)
    {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int open_fds = 2;
        char buf[65536];
        while (open_fds > 0) {
            if (poll(fds, 2, 1000) <= 0)
                continue;
            for (pollfd &p : fds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = read(p.fd, buf, sizeof buf);
                if (n <= 0) {
                    close(p.fd);
                    p.fd = -1;
                    open_fds--;
                    continue;
                }
                std::lock_guard<std::mutex> g(m_);
                (p.fd == o ? out_ : err_).append(buf, (size_t)n);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(m_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point t0_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool eof_ = false;
};

// ---- clients -------------------------------------------------------------------

// A free TCP port on 127.0.0.1 (free when asked; the program binds it next).
inline uint16_t free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Reads everything a listener sends until the program drops the connection.
class client {
public:
    ~client()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }

    // Connects to 127.0.0.1:port, retrying until the listener is up.
    bool connect_to(uint16_t port, double timeout_s)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < until) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
                fd_ = s;
                reader_ = std::thread([this] { read_loop(); });
                return true;
            }
            close(s);
            usleep(50000);
        }
        return false;
    }

    std::vector<uint8_t> data()
    {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_);
        return data_.size();
    }
    bool closed()
    {
        std::lock_guard<std::mutex> g(m_);
        return closed_;
    }
    // Waits until at least n bytes arrived (or the connection closed).
    bool wait_bytes(size_t n, double timeout_s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s),
                            [&] { return data_.size() >= n || closed_; }) &&
               data_.size() >= n;
    }
    bool wait_closed(double timeout_s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return closed_; });
    }

private:
    void read_loop()
    {
        uint8_t buf[65536];
        while (true) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            std::lock_guard<std::mutex> g(m_);
            if (n <= 0) {
                closed_ = true;
                cv_.notify_all();
                return;
            }
            data_.insert(data_.end(), buf, buf + n);
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<uint8_t> data_;
    bool closed_ = false;
};

// ---- text frames -----------------------------------------------------------------

inline bool hex_byte(const char *p, uint8_t *out)
{
    unsigned v;
    if (sscanf(p, "%2X", &v) != 1)
        return false;
    *out = (uint8_t)v;
    return true;
}

// TKAVR lines "*HEX;TTTTTTTT;RR;LLLL;\r\n" (timestamp low 32 bits). Returns
// false at the first line that does not have that form.
inline bool parse_tkavr(const std::string &text, std::vector<frame> *frames, std::string *error)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            *error = "unterminated line at " + std::to_string(pos);
            return false;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        const size_t semi = line.find(';');
        if (line.empty() || line[0] != '*' || semi == std::string::npos ||
            (semi != 15 && semi != 29) || line.size() != semi + 1 + 9 + 3 + 5) {
            *error = "bad line \"" + line + "\"";
            return false;
        }
        frame f;
        for (size_t i = 1; i < semi; i += 2) {
            uint8_t b;
            if (!hex_byte(line.c_str() + i, &b)) {
                *error = "bad hex in \"" + line + "\"";
                return false;
            }
            f.msg.push_back(b);
        }
        unsigned ts, r, level;
        if (sscanf(line.c_str() + semi + 1, "%8X;%2X;%4X;", &ts, &r, &level) != 3) {
            *error = "bad fields in \"" + line + "\"";
            return false;
        }
        f.timestamp = ts;
        f.level = level;
        frames->push_back(f);
    }
    return true;
}

// AVR lines "*HEX;\r\n".
inline bool parse_avr(const std::string &text, std::vector<std::vector<uint8_t>> *msgs,
                      std::string *error)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            *error = "unterminated line";
            return false;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line.size() < 3 || line[0] != '*' || line.back() != ';' ||
            (line.size() != 16 && line.size() != 30)) {
            *error = "bad line \"" + line + "\"";
            return false;
        }
        std::vector<uint8_t> m;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            uint8_t b;
            if (!hex_byte(line.c_str() + i, &b)) {
                *error = "bad hex in \"" + line + "\"";
                return false;
            }
            m.push_back(b);
        }
        msgs->push_back(m);
    }
    return true;
}

// The value of "key <value>" lines of the sim's report (first device).
inline long long report_value(const std::string &report, const std::string &key)
{
    const std::string k = "\n" + key + " ";
    const size_t p = ("\n" + report).find(k);
    if (p == std::string::npos)
        return -1000000;
    return atoll(report.c_str() + p + k.size() - 1);
}

// The part of the sim's report about receiver id (bus-wide lines first).
inline std::string report_device(const std::string &report, int id)
{
    const std::string key = "device " + std::to_string(id) + "\n";
    const size_t from = report.find(key);
    if (from == std::string::npos)
        return std::string();
    const size_t to = report.find("\ndevice ", from + key.size());
    return report.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

// Request lines of the sim's report: type, request, value, index.
struct logged_request {
    unsigned type, request, value, index, length;
    int result;
};
inline std::vector<logged_request> report_requests(const std::string &report)
{
    std::vector<logged_request> out;
    size_t pos = 0;
    while ((pos = report.find("request ", pos)) != std::string::npos) {
        logged_request r{};
        if (sscanf(report.c_str() + pos, "request %X %u %u %u %u %d", &r.type, &r.request,
                   &r.value, &r.index, &r.length, &r.result) == 6)
            out.push_back(r);
        pos += 8;
    }
    return out;
}

} // namespace live
