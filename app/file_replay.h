// What file input does between blocks beyond decoding: pacing at a multiple
// of real time (-T), the network pass once per second of sample time when
// frames go to listeners and push clients, and the progress line on a
// terminal.
#pragma once

#include <cstdint>
#include <ctime>

struct file_replay {
    double pace;            // multiple of real time; 0 as fast as possible
    bool network;           // listeners and push clients are served
    uint64_t next_pass;     // sample index of the next network pass
    timespec start;         // monotonic, when the first block was due
    bool progress;          // standard error is a terminal and the size is known
    uint64_t file_bytes;
    timespec next_progress; // monotonic
    bool progress_shown;
};

// From the settings; file_bytes 0 when the size is not known.
void file_replay_start(file_replay *p, uint64_t file_bytes);

// With push clients: network passes until all are connected, at most 10
// seconds, or a stop request. Writes a message when they are not.
void file_replay_wait_for_clients(file_replay *p);

// Before the block whose samples end at sample index end: waits until that
// block is due at the pace (in short sleeps that see a stop request). Returns
// whether it waited, with the monotonic time the wait began in *from, so the
// caller leaves the wait out of the processing time.
bool file_replay_pace(file_replay *p, uint64_t end, timespec *from);

// After a block, at sample index ts: the network pass when a second of
// samples has passed; the progress line at about once per second, from the
// bytes of the file decoded so far.
void file_replay_after_block(file_replay *p, uint64_t ts, uint64_t bytes_done);

// Clears the progress line, if one is shown.
void file_replay_end(file_replay *p);
