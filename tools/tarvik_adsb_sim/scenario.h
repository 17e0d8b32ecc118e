// The scenario file of the simulated-receiver build: what the simulated bus
// holds, what the receivers stream and which faults happen when. The line
// syntax is listed at the top of sim_main.cpp.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct timed_action {
    long at_ms;
    char action[32];
    int id;
    int times; // fail: how often
};

struct request_failure {
    int request;
    int times;
};

struct scenario {
    std::vector<uint64_t> receivers;
    bool no_receiver = false;
    std::vector<uint16_t> samples; // looped source; empty: silence
    int paced = 1;
    double speed = 0.0;            // > 0: source-paced at this factor
    bool lossless = false;
    double gain_db_per_step = 0.0; // 0: simrx default model
    int gain_reference = 21;
    bool gain_model = false;
    int cpus = 0;
    char report[1024] = "";
    char arrivals[1024] = "";
    std::vector<timed_action> actions;
    std::vector<timed_action> signal_actions;
    std::vector<request_failure> failures;
};

// Reads the scenario file at path into *sc (which starts as a default
// record), with its sample source. Returns false, after a message on
// standard error, when the file or its source cannot be read or a line is
// not understood.
bool scenario_load(const char *path, scenario *sc);

} // namespace sim
