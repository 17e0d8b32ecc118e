// The scenario file of the simulated-receiver build: any file content. The
// reader accepts it exactly when every line is understood (as read here
// apart from it), and then holds one record per receiver, timed action,
// signal action and failing request line, and the samples of every source named.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "scenario.h"

namespace {

// Words as the reader takes them: up to 31, 1023 and 31 characters.
int split(const std::string &line, std::string words[3])
{
    static const size_t width[3] = {31, 1023, 31};
    size_t i = 0;
    int n = 0;
    for (; n < 3; n++) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            i++;
        if (i == line.size())
            break;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])) &&
               i - start < width[n])
            i++;
        words[n] = line.substr(start, i - start);
    }
    return n;
}

struct expected {
    bool ok = true;
    bool unsure = false; // a source that is not a plain file: not read here
    size_t receivers = 0, actions = 0, signal_actions = 0, failures = 0, samples = 0;
};

expected read_reference(const uint8_t *data, size_t size)
{
    expected e;
    size_t pos = 0;
    while (e.ok && pos < size) {
        // A line as the reader's buffer of 1200 takes it, up to a NUL or '#'.
        size_t end = pos;
        while (end < size && end - pos < 1199 && data[end] != '\n')
            end++;
        if (end < size && data[end] == '\n' && end - pos < 1199)
            end++;
        std::string line(reinterpret_cast<const char *>(data + pos), end - pos);
        pos = end;
        line = line.substr(0, line.find_first_of(std::string("#\0", 2)));
        std::string w[3];
        const int fields = split(line, w);
        if (fields == 0)
            continue;
        const std::string &key = w[0];
        if (key == "receiver" && fields >= 2) {
            e.receivers++;
        } else if (key == "source" && fields >= 2) {
            struct stat st;
            if (stat(w[1].c_str(), &st) != 0) {
                e.ok = false;
            } else if (!S_ISREG(st.st_mode)) {
                e.unsure = true;
                return e;
            } else {
                e.samples += size_t(st.st_size) / 2;
                e.ok = e.samples > 0;
            }
        } else if (key == "at" && fields >= 3) {
            e.actions++;
        } else if (key == "on_signal" && fields >= 2) {
            e.signal_actions++;
        } else if (key == "fail_request" && fields >= 3) {
            e.failures++;
        } else if (!(key == "no_receiver" || key == "lossless" ||
                     (fields >= 2 && (key == "paced" || key == "speed" || key == "cpus" ||
                                      key == "arrivals" || key == "report")) ||
                     (fields >= 3 && key == "gain_model"))) {
            e.ok = false;
        }
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Relative sources name files of a scratch folder: "a" holds three
    // samples, "b" is empty, "c" is a folder.
    char dir[] = "/tmp/scenario_fuzz.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        abort();
    FILE *f = fopen("a", "wb");
    fwrite("\x00\x08\x01\x08\xff\x0f", 1, 6, f);
    fclose(f);
    fclose(fopen("b", "wb"));
    mkdir("c", 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const expected e = read_reference(data, size);
    if (e.unsure)
        return 0;
    int fd;
    const std::string path = fuzz_file_open(data, size, &fd);
    sim::scenario sc;
    stderr_capture_begin();
    const bool ok = sim::scenario_load(path.c_str(), &sc);
    const std::string text = stderr_capture_end();
    fuzz_file_close(fd);
    FUZZ_CHECK(ok == e.ok);
    FUZZ_CHECK(ok == text.empty());
    if (!ok)
        return 0;
    FUZZ_CHECK(sc.receivers.size() == e.receivers && sc.actions.size() == e.actions);
    FUZZ_CHECK(sc.signal_actions.size() == e.signal_actions);
    FUZZ_CHECK(sc.failures.size() == e.failures && sc.samples.size() == e.samples);
    for (const sim::timed_action &a : sc.actions)
        FUZZ_CHECK(strlen(a.action) < sizeof a.action);
    return 0;
}
