// Interrupt and termination requests: an orderly stop instead of a kill.
#pragma once

// Sets do_exit; at verbose 1 writes "Caught signal %d\n". Only
// async-signal-safe calls.
void sighandler(int signum);

// Installs sighandler for SIGINT and SIGTERM; false when that fails.
bool sighandler_install();
