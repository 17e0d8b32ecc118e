// Receiver mode: runs that open, configure, stream and supervise the receiver,
// restarted after a failure or a stall until a stop is requested.
#include "receiver_runs.h"

#include <cstdio>
#include <ctime>

#include "adsb_parser.h"
#include "autogain.h"
#include "cpu_target.h"
#include "net.h"
#include "recorder.h"
#include "rx_callback.h"
#include "settings.h"
#include "stats.h"
#include "tarvik.h"
#include "watchdog.h"
#include "write_frame.h"

static void report_failure(const char *operation, int result)
{
    if (settings.verbose >= 1)
        fprintf(stderr, "%s() failed: %s (%d)\n", operation, tarvik_error_name(result), result);
}

static void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// Whether the missing receiver was reported since the last successful open.
static bool told_missing = false;

// Opens the receiver chosen by -s (or the first one); null on failure.
static tarvik_device *open_receiver()
{
    tarvik_device *device = nullptr;
    int result;
    const char *operation;
    if (settings.serial_number != 0) {
        operation = "tarvik_open_sn";
        result = tarvik_open_sn(&device, settings.serial_number);
    } else {
        operation = "tarvik_open";
        result = tarvik_open(&device);
    }
    if (result != TARVIK_SUCCESS || device == nullptr) {
        report_failure(operation, result);
        // Without -v the attempts are silent: say once (until a receiver is
        // found again) why nothing happens.
        const bool missing = result == TARVIK_ERROR_NOT_FOUND || result == TARVIK_SUCCESS;
        if (missing && settings.verbose == 0 && !told_missing)
            fprintf(stderr, "No receiver found; trying again every second\n");
        told_missing = told_missing || missing;
        // A device handed back together with an error is not ours to use.
        if (device != nullptr)
            tarvik_close(device);
        return nullptr;
    }
    told_missing = false;
    if (settings.verbose >= 1) {
        tarvik_partid_serialno_t record;
        if (tarvik_board_partid_serialno_read(device, &record) == TARVIK_SUCCESS)
            fprintf(stderr, "Acquired Tarvik device with serial %08X%08X\n",
                    record.serial_no[0], record.serial_no[1]);
    }
    return device;
}

// Configuration in order; a failing step is reported and ends the attempt.
static bool configure_receiver(tarvik_device *device)
{
    settings.samplerate = settings.mlat_freq * 1000000u;
    int result = tarvik_set_sample_type(device, 4);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_sample_type", result);
        return false;
    }
    result = tarvik_set_samplerate(device, settings.samplerate);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_samplerate", result);
        return false;
    }
    const uint32_t frequency = settings.reduced_bandwidth
                                   ? 1092200000u - settings.samplerate / 4
                                   : 1090000000u;
    result = tarvik_set_freq(device, frequency);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_freq", result);
        return false;
    }
    result = tarvik_set_rf_bias(device, settings.bias_tee);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_rf_bias", result);
        return false;
    }
    result = tarvik_set_packing(device, settings.packing);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_packing", result);
        return false;
    }
    if (settings.packing && settings.verbose >= 2)
        fprintf(stderr, "Packing enabled!\n");
    result = tarvik_set_linearity_gain(device, (uint8_t)settings.gain);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_set_linearity_gain", result);
        return false;
    }
    return true;
}

// Best effort: results are not examined beyond gating the dependent write.
static void tune_tuner_registers(tarvik_device *device)
{
    if (settings.reduced_bandwidth) {
        // 4 MHz IF filter.
        if (tarvik_r820t_write(device, 10, 0xA0) == TARVIK_SUCCESS)
            tarvik_r820t_write(device, 11, 0x8F);
    }
    uint8_t value = 0;
    if (tarvik_r820t_read(device, 26, &value) == TARVIK_SUCCESS)
        tarvik_r820t_write(device, 26, (uint8_t)((value & 0x3F) | 0x40));
}

// The settings a run starts with. Once streaming, the sample callback's
// thread owns gain, cpu_target and preamble_filter, so the start line is
// written from this copy.
struct start_values {
    int32_t autogain;
    uint32_t gain;
    float cpu_target;
    float preamble_filter;
};

static void write_start_line(tarvik_device *device, const start_values &v)
{
    if (settings.verbose >= 1) {
        fprintf(stderr, "Decoding started at %d MSPS (", (int)(settings.samplerate / 1000000));
        if (v.autogain)
            fprintf(stderr, "Gain: auto");
        else
            fprintf(stderr, "Gain: %d", (int)v.gain);
        if (v.cpu_target >= 0)
            fprintf(stderr, "; CPU target: %.0f %%", v.cpu_target);
        else
            fprintf(stderr, "; Preamble Filter: %.1f", v.preamble_filter);
        fprintf(stderr, ")\n");
    }
    if (settings.verbose >= 2 && tarvik_is_streaming(device) == TARVIK_TRUE)
        fprintf(stderr, "Started streaming!\n");
}

// Main loop of a run: liveness, network pass and statistics file once per
// second while the stream lasts.
static void supervise(tarvik_device *device)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t t_last = start.tv_sec;
    uint64_t last_alive = 0;
    while (tarvik_is_streaming(device) == TARVIK_TRUE) {
        const int64_t now = watchdog_stamp();
        const uint64_t alive = rx_callback_alive_timestamp.load();
        if (alive == last_alive && now - t_last > 30) {
            fprintf(stderr,
                    "No data from device for 15 seconds, attempting to restart decoder!\n");
            fprintf(stderr, "Please report this! (status: %d)\n", (int)rx_callback_status.load());
            break;
        }
        if (alive != last_alive)
            t_last = now;
        network_pass();
        stats_pickup();
        if (do_exit.load())
            break;
        sleep_ms(1000);
        last_alive = alive;
    }
}

// One run from open to close. Returns when it has ended for any reason.
static void receiver_run()
{
    tarvik_device *device = open_receiver();
    if (device == nullptr)
        return;
    if (!configure_receiver(device)) {
        tarvik_close(device);
        return;
    }

    next_autogain = 0;
    next_cpu_adjust = 0;
    cpu_target_run_start();
    stats_run_start();
    uint32_t samples_per_chip = settings.samplerate / 2000000;
    adsb_parser *parser = adsb_parser_create(
        (uint8_t)samples_per_chip, (int32_t)settings.timeout, settings.verbatim,
        (uint8_t)settings.fec_bits, (uint8_t)(int)settings.preamble_filter,
        settings.non_crc_preamble_filter, (uint8_t)settings.whitelist_threshold,
        settings.dx_mode, 4, settings.ignore_df_bitset, adsb_data_callback, &samples_per_chip);

    const start_values start = {settings.autogain, settings.gain, settings.cpu_target,
                                settings.preamble_filter};
    // The run's sample clock starts again at 0: stamps of the last run would
    // hold every age flush back until that clock value came round again.
    write_buffers_reset();
    device_in_use = device;
    int result = tarvik_start_rx(device, rx_callback, parser);
    if (result != TARVIK_SUCCESS) {
        report_failure("tarvik_start_rx", result);
        device_in_use = nullptr;
        disconnect_all_clients();
        tarvik_close(device);
        adsb_parser_delete(parser);
        return;
    }
    tune_tuner_registers(device);
    write_start_line(device, start);

    supervise(device);

    device_in_use = nullptr;
    if (settings.verbose >= 2)
        fprintf(stderr, "Stopping streaming!\n");
    result = tarvik_stop_rx(device);
    if (result != TARVIK_SUCCESS)
        report_failure("tarvik_stop_rx", result);
    if (settings.verbose >= 1)
        fprintf(stderr, "Decoding stopped\n");
    // A recording is one run's stretch of samples.
    recorder_end(do_exit.load() ? "stop requested" : "the receiver run ended");
    disconnect_all_clients();
    adsb_parser_delete(parser);
    tarvik_close(device);
}

int receiver_runs()
{
    // New gains go to the receiver of the run (device_in_use) while it streams.
    autogain_send_gain = tarvik_set_linearity_gain;
    autogain_result_name = tarvik_error_name;
    if (!recorder_open()) {
        recorder_close();
        cleanup();
        return 1;
    }
    watchdog_start();
    while (!do_exit.load()) {
        watchdog_stamp();
        receiver_run();
        if (do_exit.load())
            break;
        sleep_ms(1000);
        if (settings.verbose >= 2)
            fprintf(stderr, "Unexpected stop, starting over!\n");
    }
    watchdog_stop();
    recorder_close();
    cleanup();
    return 0;
}
