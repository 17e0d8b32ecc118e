// Reading the metrics file in tests: a small parser of the Prometheus text
// format as the program writes it, promtool's check, and comparison with
// the statistics file of the same period.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace prom {

struct metrics {
    std::map<std::string, double> values;     // "name{labels}" -> value
    std::map<std::string, std::string> types; // family -> TYPE
};

// Samples "name{labels} value" after the "# TYPE" line of their family;
// false (with the line in *error) for anything else.
inline bool parse(const std::string &text, metrics *m, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            m->types[name] = type;
            continue;
        }
        const size_t space = line.rfind(' ');
        const std::string series = line.substr(0, space);
        const std::string family = series.substr(0, series.find('{'));
        char *end = nullptr;
        const double v = space == std::string::npos ? 0 : strtod(line.c_str() + space + 1, &end);
        if (space == std::string::npos || *end != 0 || m->types.count(family) == 0 ||
            m->values.count(series) != 0) {
            *error = "bad line: " + line;
            return false;
        }
        m->values[series] = v;
    }
    return true;
}

inline metrics parse_or_fail(const std::string &text)
{
    metrics m;
    std::string error;
    EXPECT_TRUE(parse(text, &m, &error)) << error << "\n" << text;
    return m;
}

// A sample's value; a missing one fails the test and reads as -1.
inline double value(const metrics &m, const std::string &series)
{
    const auto it = m.values.find(series);
    if (it == m.values.end()) {
        ADD_FAILURE() << "no sample " << series;
        return -1;
    }
    return it->second;
}

// `promtool check metrics < path` passes (promtool is in Debian's prometheus).
inline void expect_promtool_passes(const std::string &path)
{
    if (system("command -v promtool >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "promtool not found on PATH (Debian package prometheus)";
        return;
    }
    const std::string out = path + ".promtool";
    const int rc = system(("promtool check metrics < '" + path + "' > '" + out + "' 2>&1").c_str());
    std::string text;
    if (FILE *f = fopen(out.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    remove(out.c_str());
    EXPECT_EQ(rc, 0) << text;
}

// The counters of a file, or their expected values.
struct counts {
    double df[32] = {};
    double lost = 0;
    double blocks = 0;
};

inline counts counts_of(const metrics &m)
{
    counts c;
    for (int d = 0; d < 32; d++)
        c.df[d] = value(m, "tarvik_adsb_messages_total{df=\"" + std::to_string(d) + "\"}");
    c.lost = value(m, "tarvik_adsb_lost_buffers_total");
    c.blocks = value(m, "tarvik_adsb_sample_blocks_total");
    return c;
}

// c plus the counts of one period's statistics file.
inline counts plus(counts c, const nlohmann::json &j)
{
    for (int d = 0; d < 32; d++)
        c.df[d] += j["df_counts"][d].get<double>();
    c.lost += j["lost_buffers"].get<double>();
    for (const auto &b : j["preamble_filter_buckets"])
        c.blocks += b.get<double>();
    return c;
}

inline void expect_counts(const metrics &m, const counts &want)
{
    const counts got = counts_of(m);
    for (int d = 0; d < 32; d++)
        EXPECT_EQ(got.df[d], want.df[d]) << "DF " << d;
    EXPECT_EQ(got.lost, want.lost);
    EXPECT_EQ(got.blocks, want.blocks);
}

// The gauges of the period equal its statistics file's values.
inline void expect_gauges_match(const metrics &m, const nlohmann::json &j)
{
    EXPECT_DOUBLE_EQ(value(m, "tarvik_adsb_gain"), j["gain"].get<double>());
    EXPECT_DOUBLE_EQ(value(m, "tarvik_adsb_preamble_filter"), j["preamble_filter"].get<double>());
    EXPECT_EQ(value(m, "tarvik_adsb_aircraft_max"), j["max_aircraft_count"].get<double>());
    EXPECT_EQ(value(m, "tarvik_adsb_sample_rate_hertz"), j["samplerate"].get<double>() * 1e6);
    EXPECT_NEAR(value(m, "tarvik_adsb_period_end_timestamp_seconds"), j["now"].get<double>(),
                0.0501);
    const bool df17 = j["df_counts"][17].get<int>() != 0;
    const std::pair<const char *, const char *> levels[] = {
        {"rssi", "signal_level_db"}, {"snr", "snr_db"}, {"noise", "noise_level_db"}};
    for (const auto &[key, name] : levels) {
        for (const char *stat : {"min", "p5", "q1", "median", "q3", "p95", "max"}) {
            const double v =
                value(m, std::string("tarvik_adsb_") + name + "{stat=\"" + stat + "\"}");
            if (df17)
                EXPECT_DOUBLE_EQ(v, j[key][stat].get<double>()) << key << " " << stat;
            else
                EXPECT_TRUE(std::isnan(v)) << key << " " << stat << ": no DF 17 message";
        }
    }
}

// The CPU time of the process, both modes.
inline double cpu_seconds(const metrics &m)
{
    return value(m, "tarvik_adsb_cpu_seconds_total{mode=\"user\"}") +
           value(m, "tarvik_adsb_cpu_seconds_total{mode=\"system\"}");
}

} // namespace prom
