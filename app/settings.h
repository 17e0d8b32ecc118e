// Process-wide settings, filled from the command line.
#pragma once

#include <atomic>
#include <cstdint>

struct adsb_settings {
    uint8_t verbose;                 // number of -v
    uint64_t serial_number;          // 0: first receiver found
    uint32_t timeout;                // aircraft timeout, seconds
    int32_t autogain;                // 1: automatic gain on
    uint32_t gain;                   // 0..21, changed at run time by the gain control
    float autogain_low_threshold;    // dB; 0 until set
    float autogain_high_threshold;   // dB; below 1 means the built-in pair
    float autogain_percent;          // percentile; 0 means 5
    uint32_t fec_bits;               // 0..2
    float preamble_filter;           // 1..60, changed at run time by the CPU target
    float cpu_target;                // percent; negative means off
    float cpu_target_hard_limit;     // 95, or 90 with packing
    float max_preamble_filter;       // 1..60
    uint8_t non_crc_preamble_filter; // 1..60; 0 off
    uint32_t whitelist_threshold;    // 1..20
    uint32_t mlat_freq;              // 12, 20 or 24 (MHz)
    uint8_t dx_mode;
    uint8_t verbatim;
    uint8_t reduced_bandwidth;
    uint8_t bias_tee;
    uint8_t packing;
    int32_t rssi_mode;               // 1 snr, 2 rms
    uint32_t ignore_df_bitset;       // bit d: DF d ignored
    char *file_input;                // owned copy or null
    char *stats_json;                // owned copy or null
    char *stats_prometheus;          // -M: owned copy or null
    uint8_t write_stdout;            // TKAVR to standard output
    int64_t flush_interval;          // ms while parsing, sample periods after
    uint32_t samplerate;             // Hz, set when input starts
    int32_t file_output;             // -O: format of file input's frames; -1 none
    double file_pace;                // -T: multiple of real time; 0 as fast as possible
    char *record_file;               // -W: owned copy or null
    double record_seconds;           // -W <file>:<seconds>; 0 until stopped
    int32_t stdout_format;           // the format standard output carries
};

// The defaults every run starts from.
inline constexpr adsb_settings adsb_settings_defaults = {
    .verbose = 0,
    .serial_number = 0,
    .timeout = 60,
    .autogain = 1,
    .gain = 21,
    .autogain_low_threshold = 0.0f,
    .autogain_high_threshold = 0.0f,
    .autogain_percent = 0.0f,
    .fec_bits = 1,
    .preamble_filter = 4.0f,
    .cpu_target = -1.0f,
    .cpu_target_hard_limit = 95.0f,
    .max_preamble_filter = 60.0f,
    .non_crc_preamble_filter = 0,
    .whitelist_threshold = 5,
    .mlat_freq = 12,
    .dx_mode = 0,
    .verbatim = 0,
    .reduced_bandwidth = 0,
    .bias_tee = 0,
    .packing = 0,
    .rssi_mode = 2,
    .ignore_df_bitset = 0xFF000000u,
    .file_input = nullptr,
    .stats_json = nullptr,
    .stats_prometheus = nullptr,
    .write_stdout = 1,
    .flush_interval = 5,
    .samplerate = 0,
    .file_output = -1,
    .file_pace = 0.0,
    .record_file = nullptr,
    .record_seconds = 0.0,
    .stdout_format = 2,
};

extern adsb_settings settings;

// Stop requested (interrupt handler); read by every loop.
extern std::atomic<int32_t> do_exit;
