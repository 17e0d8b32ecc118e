// Shared between the files of the network side; callers hold tcp_clients_lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "net.h"

// A name look-up runs on a detached thread of its own, so a slow or dead name
// server cannot hold the main loop past the watchdog. The record and the
// thread each hold a reference; the last one to let go frees the job.
struct host_lookup {
    std::atomic<int32_t> refs;
    std::atomic<int32_t> state;  // LOOKUP_*
    char host[100];
    in_addr addr;                // valid once state is LOOKUP_DONE
};

enum : int32_t { LOOKUP_RUNNING = 0, LOOKUP_DONE = 1, LOOKUP_FAILED = 2 };

// Enters c at tcp_clients[c->sock]; false (nothing entered) when the
// descriptor has no place in the table.
bool tcp_clients_enter(tcp_client *c);

// Sets O_NONBLOCK; false on failure.
bool set_nonblocking(int sock);

// The format name of a data connection or listener record.
const char *client_format_name(const tcp_client *c);

// Accepted client: message, close, remove and release.
void drop_accepted_client(tcp_client *c);

// Push client: shut down both ways, state 0, message.
void disconnect_push_client(tcp_client *c);

// Releases a push client's record with its look-up reference.
void free_push_client(tcp_client *c);

void push_clients_step();
void listeners_accept_step();
