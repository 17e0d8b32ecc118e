/*
 * Holds the process-wide settings, preloaded with the defaults, and the stop flag.
 */
#include "settings.h"

adsb_settings settings = adsb_settings_defaults;
std::atomic<int32_t> do_exit{0};
