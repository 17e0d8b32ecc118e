// decode_replay: the parser alone over a raw sample file, in the pipeline of
// receiver blocks (262 144 samples, four workers, file input's drain), with
// the filter schedule of a fractional filter or of a CPU target made
// repeatable. Prints every delivered message, or with -q only the totals:
//   blocks candidates messages cpu_s wall_s
// Built by tools/bench_compare.sh against each tree it compares, so it uses
// only the parser's public calls and records.
//
// usage: decode_replay -m MHZ [-e FILTER] [-C] [-f BITS] [-x] [-n] [-P N] [-q] FILE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adsb_parser.h"

namespace {

constexpr uint32_t BLOCK = 262144;

struct totals {
    uint64_t messages = 0;
    bool quiet = false;
};

void print_message(const uint8_t *msg, int len, uint32_t address, float level, float noise,
                   uint64_t timestamp, void *user)
{
    totals *t = static_cast<totals *>(user);
    t->messages++;
    if (t->quiet)
        return;
    char hex[29];
    for (int i = 0; i < len; i++)
        snprintf(hex + 2 * i, 3, "%02X", msg[i]);
    printf("%s %06X %a %a %llu\n", hex, address, static_cast<double>(level),
           static_cast<double>(noise), static_cast<unsigned long long>(timestamp));
}

// A CPU target's walk across the shift steps of every rate, repeatable.
const uint8_t walk[] = {4, 9, 17, 31, 33, 60, 12, 8, 7, 16, 15, 2, 40, 5};

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t mhz = 12, fec = 1, npf = 0;
    double filter = 4;
    bool wander = false, dx = false, verbatim = false;
    totals t;
    int opt;
    while ((opt = getopt(argc, argv, "m:e:Cf:xnP:q")) != -1) {
        switch (opt) {
        case 'm': mhz = static_cast<uint32_t>(atoi(optarg)); break;
        case 'e': filter = atof(optarg); break;
        case 'C': wander = true; break;
        case 'f': fec = static_cast<uint32_t>(atoi(optarg)); break;
        case 'x': dx = true; break;
        case 'n': verbatim = true; break;
        case 'P': npf = static_cast<uint32_t>(atoi(optarg)); break;
        case 'q': t.quiet = true; break;
        default: return 2;
        }
    }
    if (optind + 1 != argc || (mhz != 12 && mhz != 20 && mhz != 24)) {
        fputs("usage: decode_replay -m MHZ [-e FILTER] [-C] [-f BITS] [-x] [-n] [-P N] [-q] FILE\n",
              stderr);
        return 2;
    }
    int fd = open(argv[optind], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[optind]);
        return 1;
    }
    size_t samples = static_cast<size_t>(st.st_size) / 2;
    const uint16_t *all = static_cast<const uint16_t *>(
        mmap(nullptr, samples * 2, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
    if (all == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    timespec w0;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    rusage u0;
    getrusage(RUSAGE_SELF, &u0);

    adsb_parser *p = adsb_parser_create(static_cast<uint8_t>(mhz / 2), 60, verbatim,
                                        static_cast<uint8_t>(fec), static_cast<uint8_t>(filter),
                                        static_cast<uint8_t>(npf), 5, dx, 4, 0xFF000000u,
                                        print_message, &t);
    // Error diffusion of a fractional filter, as file input steps it.
    double error_sum = 0;
    uint64_t candidates = 0;
    size_t blocks = samples / BLOCK;
    for (size_t b = 0; b < blocks; b++) {
        int pf;
        if (wander) {
            pf = walk[b % sizeof walk];
        } else {
            pf = static_cast<int>(filter + 0.5 - error_sum);
            pf = pf < 1 ? 1 : pf > 60 ? 60 : pf;
            error_sum += pf - filter;
        }
        adsb_parser_set_preamble_filter(p, static_cast<uint8_t>(pf), static_cast<uint8_t>(npf));
        adsb_parser_process(p, all + b * BLOCK, BLOCK);
        for (int k = 0; k < 10; k++)
            candidates += p->decode_tasks[k].candidate_count;
    }
    // The drain: search the last block, decode both that are left.
    if (blocks > 0) {
        for (int k = 0; k < 10; k++)
            fetch_task_process(&p->fetch_tasks[k]);
        decode_task(p);
        for (int k = 0; k < 10; k++)
            candidates += p->fetch_tasks[k].candidate_count;
        adsb_parser_rotate(p);
        decode_task(p);
    }
    adsb_parser_delete(p);

    rusage u1;
    getrusage(RUSAGE_SELF, &u1);
    timespec w1;
    clock_gettime(CLOCK_MONOTONIC, &w1);
    double cpu = seconds(u1.ru_utime) - seconds(u0.ru_utime) + seconds(u1.ru_stime) -
                 seconds(u0.ru_stime);
    double wall = static_cast<double>(w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) * 1e-9;
    if (t.quiet)
        printf("%zu %llu %llu %.4f %.4f\n", blocks, static_cast<unsigned long long>(candidates),
               static_cast<unsigned long long>(t.messages), cpu, wall);
    return 0;
}
