// Decoding a sample file (or the built-in test signal) instead of a receiver.
#pragma once

// Decodes settings.file_input to its end; returns the exit status.
int file_input_run();
