// Reader of the scenario file.
#include "scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Reads a text scenario line by line into one record, where a line is a keyword with its
// arguments. List keywords such as receiver or at add an entry each time, while plain settings are
// overwritten, so the last one counts. Sample files are loaded as soon as their line is met. The
// first failure ends the reading, and the record keeps what was stored up to then.
bool load_samples(const char *path, std::vector<uint16_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "sim: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    uint16_t chunk[8192];
    size_t n;
    // fread counts whole 16-bit values, so an odd last byte is dropped. Values are appended, so
    // several source lines play one after the other.
    while ((n = fread(chunk, 2, 8192, f)) > 0)
        out->insert(out->end(), chunk, chunk + n);
    fclose(f);
    if (out->empty()) {
        fprintf(stderr, "sim: %s holds no samples\n", path);
        return false;
    }
    return true;
}

} // namespace

bool scenario_load(const char *path, scenario *sc)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "sim: cannot open scenario %s: %s\n", path, strerror(errno));
        return false;
    }
    char line[1200];
    int line_no = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        line_no++;
        // The comment is cut off before the fields are split, so a path cannot contain '#'.
        char *hash = strchr(line, '#');
        if (hash != nullptr)
            *hash = 0;
        char key[32], a[1024], b[32];
        // Each width leaves room for the terminator. Blank and comment-only lines give a result
        // below 1 and are skipped; a keyword short of arguments matches no branch below and is
        // reported as unreadable.
        const int fields = sscanf(line, "%31s %1023s %31s", key, a, b);
        if (fields <= 0)
            continue;
        if (strcmp(key, "receiver") == 0 && fields >= 2) {
            sc->receivers.push_back(strtoull(a, nullptr, 16));
        } else if (strcmp(key, "no_receiver") == 0) {
            sc->no_receiver = true;
        } else if (strcmp(key, "source") == 0 && fields >= 2) {
            ok = load_samples(a, &sc->samples);
        } else if (strcmp(key, "paced") == 0 && fields >= 2) {
            sc->paced = atoi(a);
        } else if (strcmp(key, "speed") == 0 && fields >= 2) {
            sc->speed = atof(a);
        } else if (strcmp(key, "lossless") == 0) {
            sc->lossless = true;
        } else if (strcmp(key, "on_signal") == 0 && fields >= 2) {
            // at_ms stays 0 here, as these actions go to a list of their own; the second argument
            // is the id.
            timed_action t{};
            snprintf(t.action, sizeof t.action, "%.31s", a);
            t.id = fields >= 3 ? atoi(b) : 0;
            t.times = 1;
            sc->signal_actions.push_back(t);
        } else if (strcmp(key, "cpus") == 0 && fields >= 2) {
            sc->cpus = atoi(a);
        } else if (strcmp(key, "gain_model") == 0 && fields >= 3) {
            sc->gain_model = true;
            sc->gain_db_per_step = atof(a);
            sc->gain_reference = atoi(b);
        } else if (strcmp(key, "arrivals") == 0 && fields >= 2) {
            snprintf(sc->arrivals, sizeof sc->arrivals, "%s", a);
        } else if (strcmp(key, "report") == 0 && fields >= 2) {
            snprintf(sc->report, sizeof sc->report, "%s", a);
        } else if (strcmp(key, "at") == 0 && fields >= 3) {
            timed_action t{};
            t.at_ms = atol(a);
            snprintf(t.action, sizeof t.action, "%s", b);
            int id = 0, times = 1;
            // Scans the line again for the optional numbers behind the action: "at 500 fail 3 2"
            // gives id 3 and times 2. If they are absent, id is 0 and times is 1.
            const int extra = sscanf(line, "%*s %*s %*s %d %d", &id, &times);
            t.id = extra >= 1 ? id : 0;
            t.times = extra >= 2 ? times : 1;
            sc->actions.push_back(t);
        } else if (strcmp(key, "fail_request") == 0 && fields >= 3) {
            sc->failures.push_back({atoi(a), atoi(b)});
        } else {
            fprintf(stderr, "sim: %s:%d: cannot read \"%s\"\n", path, line_no, key);
            ok = false;
        }
    }
    fclose(f);
    return ok;
}

} // namespace sim
