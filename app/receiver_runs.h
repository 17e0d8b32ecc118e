// Receiver runs with supervision, restart and watchdog.
#pragma once

// Runs the receiver until a stop is requested; returns the exit status.
int receiver_runs();
