// Standard output: the TKAVR frames that broadcast hands over, written by a
// thread of its own, so a reader that stops reading (a pipe nobody empties,
// a terminal on hold) never stops the decoder.
//
//   ring: |  free  | tail ... pending ... head |  free  |   (wraps around)
//                    ^ the writer's next byte   ^ broadcast's next byte
//
// A buffer that does not fit whole is dropped and its frames counted, as a
// client that cannot take a buffer is dropped. The writer uses blocking
// writes and never changes the descriptor's flags (it is shared with the
// shell). When the reader has gone (EPIPE), it asks for the orderly stop
// that SIGTERM asks for (do_exit). A writer left stuck in a write at a stop
// is never started again.
#pragma once

#include <cstdint>

inline constexpr uint32_t STDOUT_RING_SIZE = 262144;

// Starts the writer thread; false when it cannot be started.
bool stdout_output_start();

// Copies length bytes into the ring, or drops them when they do not fit or
// the reader has gone; never waits for the writer. Without a writer (file
// input) it writes them itself and waits for the reader.
void stdout_output_put(const char *data, uint32_t length);

// At verbose 1 (main thread, once per network pass): says how many frames
// were dropped since the last report, if any.
void stdout_output_report();

// Ends the writer once the ring is written out: waits without limit while
// no stop is requested, at most about 1 s more once do_exit is set. A writer
// still stuck in a write then is left to process exit, never joined.
void stdout_output_stop();
