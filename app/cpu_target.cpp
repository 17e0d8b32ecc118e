/*
 * Steers the preamble filter so that processing keeps up with the samples. manage_cpu reacts to
 * lost samples at once and, once per measuring interval, compares the processing time passed in
 * with the sample time gone by, then moves settings.preamble_filter toward the target.
 * preamble_filter_step hands that setting to the parser as an integer. Without a target,
 * manage_cpu only runs safety_net, which can switch one on. Sample indexes serve as the clock, so
 * cpu_target_run_start converts a running period when that clock restarts.
 */
#include "cpu_target.h"

#include <cmath>
#include <cstdio>

#include "adsb_parser.h"
#include "settings.h"
#include "stats.h"

int64_t next_cpu_adjust = 0;
uint32_t recently_dropped = 0;
int64_t last_timestamp = 0;
float longterm_preamble = 0.0f;
float recover = 0.0f;
int32_t recover_count = 0;
int64_t safety_net_reset = 0;
uint32_t safety_net_drop_counter = 0;
float error_sum = 0.0f;
int64_t last_block_start = 0;

int64_t cpu_measure_interval(uint32_t samplerate)
{
    // 0.08f is slightly below 0.08, so 12000000 samples per second give 959999, not 960000.
    return (int64_t)((double)samplerate * (double)0.08f);
}

// Without a target: more than 20 blocks with losses within 10 seconds of
// samples switch a target at the hard limit on for 60 seconds.
static void safety_net(int64_t T, uint32_t dropped)
{
    if (dropped != 0)
        safety_net_drop_counter++;
    if (safety_net_drop_counter <= 20) {
        if (safety_net_reset < T) {
            safety_net_drop_counter = 0;
            safety_net_reset = T + (int64_t)10 * settings.samplerate;
        }
        return;
    }
    safety_net_drop_counter = 0;
    if (settings.verbose >= 1) {
        fprintf(stderr, "Dropped samples more than 20 times within 10 seconds, enabling CPU "
                        "target of 95 %% for the next 60 seconds!\n");
        fprintf(stderr, "You should reduce the preamble filter setting -e or enable -C 90 "
                        "-E %.1f to target 90 percent CPU usage.\n",
                (double)settings.preamble_filter);
    }
    // Serves as the ceiling during the period and as the value manage_cpu puts back at its end.
    settings.max_preamble_filter = settings.preamble_filter;
    safety_net_reset = T + (int64_t)60 * settings.samplerate;
    settings.cpu_target = settings.cpu_target_hard_limit;
    settings.preamble_filter =
        settings.preamble_filter >= 2.0f ? settings.preamble_filter - 1.0f : 1.0f;
}

void cpu_time_add(cpu_time &acc, const timespec &t0, const timespec &t1)
{
    // From 1.9 s to 2.1 s the differences are 1 s and -800000000 ns; one borrow makes that 0 s and
    // 200000000 ns.
    int64_t sec = (int64_t)acc.tv_sec + (t1.tv_sec - t0.tv_sec);
    int64_t nsec = (int64_t)acc.tv_nsec + (t1.tv_nsec - t0.tv_nsec);
    while (nsec < 0) {
        nsec += 1000000000;
        sec--;
    }
    while (nsec >= 1000000000) {
        nsec -= 1000000000;
        sec++;
    }
    acc.tv_sec = (int32_t)sec;
    acc.tv_nsec = (int32_t)nsec;
}

void cpu_target_run_start()
{
    safety_net_drop_counter = 0;
    if (settings.cpu_target >= 0.0f && safety_net_reset != 0) {
        // Both indexes belong to the old clock: an end at 50000000 and a last block at 20000000
        // leave 30000000 on the new one. 0 would mean no period, so a used-up one becomes 1 and
        // ends at the first block beyond that.
        const int64_t left = safety_net_reset - last_block_start;
        safety_net_reset = left > 0 ? left : 1;
    } else {
        safety_net_reset = 0;
    }
    last_block_start = 0;
}

void manage_cpu(adsb_parser *parser, uint32_t dropped, cpu_time &used)
{
    const int64_t T = (int64_t)parser->decode_block_start;
    const double samplerate = settings.samplerate;
    last_block_start = T;

    if (settings.cpu_target < 0.0f) {
        safety_net(T, dropped);
        return;
    }

    // End of a safety-net period: the filter from before it, target off.
    if (safety_net_reset != 0 && safety_net_reset < T) {
        settings.preamble_filter = settings.max_preamble_filter;
        settings.cpu_target = -1.0f;
    }

    recently_dropped += dropped;

    if (dropped != 0 && settings.preamble_filter > 1.0f) {
        const double old = settings.preamble_filter;
        // Cuts at once instead of waiting for a measurement: 9 becomes 4, and values below 3 go to
        // 1.
        settings.preamble_filter = old >= 3.0 ? (float)((old - 1.0) * 0.5) : 1.0f;
        if (settings.verbose >= 5)
            fprintf(stderr, "Dropped samples, adjusting preamble filter: %.2f -> %.2f\n", old,
                    (double)settings.preamble_filter);
    }

    if (T < next_cpu_adjust)
        return;
    next_cpu_adjust = T + cpu_measure_interval(settings.samplerate);

    if (T < last_timestamp) {
        // A new run restarted the sample clock.
        last_timestamp = T;
        used.tv_sec = 0;
        used.tv_nsec = 0;
        return;
    }

    // Processing time expressed in samples: 0.04 s at 12000000 per second is 480000, which is 50
    // percent of 960000 elapsed samples. Lost samples are taken out of the elapsed count.
    const double work = samplerate * ((double)used.tv_sec + (double)used.tv_nsec * 1e-9);
    const int64_t elapsed = T - last_timestamp - (int64_t)recently_dropped;
    recently_dropped = 0;
    last_timestamp = T;
    used.tv_sec = 0;
    used.tv_nsec = 0;
    // More samples lost than elapsed, or the very first measurement: no
    // meaningful usage.
    if (elapsed <= 0)
        return;
    const double usage = work / (double)elapsed * 100.0;
    if (usage < 0.1)
        return;

    const double target = settings.cpu_target;
    const double hard = settings.cpu_target_hard_limit;
    const double pf = settings.preamble_filter;
    const double E = target - usage;
    // The average follows quickly during the first 16 seconds of a run and slowly afterwards.
    const double k = T < (int64_t)16 * settings.samplerate ? 0.2 : (double)0.002663114f;
    longterm_preamble = (float)(longterm_preamble + k * (pf - longterm_preamble));

    double next = pf, R = 0.0;
    if (fabs(E) > 1.0) {
        // The step grows with the filter: at 4, g is 0.0084, so 10 points below target add 0.084.
        // Above the hard limit the excess counts nine more times.
        const double g = 0.0014 * (sqrt(pf) + pf);
        double step = g * E;
        if (usage > hard && step < 0.0)
            step += 9.0 * g * (hard - usage);
        if (E > 10.0 && longterm_preamble > pf) {
            // Helps the filter climb back after a fall: with an average of 12, a filter of 4 and
            // recover still 0, rec is 1, and at E = 20 the extra term is 1.6. Up to seven later
            // measurements with E above 5 still add it.
            const double rec = ((double)longterm_preamble - pf) * 0.125;
            if (rec > recover) {
                recover = (float)rec;
                if (settings.verbose >= 5)
                    fprintf(stderr, "below_target: %.1f longterm_preamble: %.2f recover: %.2f\n",
                            E, (double)longterm_preamble, rec);
            }
            recover_count = 7;
            R = 0.8 * recover * sqrt(0.2 * E);
        } else if (E > 5.0 && recover_count > 0) {
            recover_count--;
            R = 0.8 * recover * sqrt(0.2 * E);
        }
        next = pf + step + R;
    }
    if (next < 1.0)
        next = 1.0;
    if (next > settings.max_preamble_filter)
        next = settings.max_preamble_filter;
    settings.preamble_filter = (float)next;

    const bool changed = settings.preamble_filter != (float)pf;
    if (settings.verbose >= 6 || (changed && settings.verbose >= 5))
        fprintf(stderr,
                "monotonic_used %5.1f %%, target %4.1f %%, preamble_filter: %5.2f -> %5.2f, "
                "recover: %.1f\n",
                usage, target, pf, (double)settings.preamble_filter, R);
}

int preamble_filter_step(adsb_parser *parser)
{
    // Error diffusion: the integers average to the real-valued setting.
    const double pf = settings.preamble_filter;
    // At 4.3 from a zero error the results are 4, 5, 4 with errors -0.3, 0.4 and 0.1.
    const int e = (int)(pf + 0.5 - (double)error_sum);
    const int p = e < 1 ? 1 : (e > 60 ? 60 : e);
    error_sum = (float)((double)error_sum + e - pf);

    adsb_stats *s = stats_active;
    s->preamble_filter_buckets[p]++;
    s->preamble_filter_sum += (uint32_t)p;
    s->preamble_filter_count++;
    adsb_parser_set_preamble_filter(parser, (uint8_t)p, settings.non_crc_preamble_filter);
    return p;
}
