// TCP output: listening ports, the clients they accept, push clients the
// program connects itself, and broadcast of buffered output to them.
//
// Every socket has a record in tcp_clients, indexed by its descriptor. The
// table is shared by the main thread (command line, network pass, end of run,
// cleanup) and the thread that flushes output (broadcast); tcp_clients_lock
// guards it and the records. Connections are output only; every socket is
// non-blocking, so nothing here waits for a peer.
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr int TCP_CLIENTS_MAX = 1024;
inline constexpr uint16_t PUSH_CLIENT_DEFAULT_PORT = 47806;
inline constexpr int TCP_SEND_BUFFER = 262144;

enum tcp_client_state : uint8_t {
    TCP_DISCONNECTED = 0,
    TCP_CONNECTED = 1,  // listeners are always 1
    TCP_CONNECTING = 2,
};

struct host_lookup; // a push client's name look-up running off the main thread

struct tcp_client {
    int sock;               // tcp_clients[sock] points here
    char host[100];         // push: as given; listener: "0.0.0.0"; accepted: peer address
    uint16_t port;          // push: remote; listener: local; accepted: peer port
    uint8_t state;          // tcp_client_state
    uint8_t retry_ticks;    // push: network passes since the last attempt
    uint32_t kind;          // listener: format 0..3; data connection: format + 8
    tcp_client *listener;   // accepted client: its listener; else null
    host_lookup *lookup;    // push: look-up in progress, else null
};

extern tcp_client *tcp_clients[TCP_CLIENTS_MAX];
extern uint32_t largest_fd; // highest index seen by the network pass; bounds broadcast
extern pthread_mutex_t tcp_clients_lock;

// Start-up of the socket layer: nothing to start on POSIX systems, but a send
// to a closed peer must not raise SIGPIPE. Returns false when the layer
// cannot be started.
bool socket_layer_start();

// Empties the table (start-up).
void tcp_clients_reset();

// Opens a listener on all local IPv4 addresses. Returns its descriptor, or -1
// when any step fails (the socket is then closed). Writes "Listening for ..."
// at verbose 1.
int create_listener(uint16_t port, int format);

// Makes the socket of a push client to host (up to 99 characters kept):port;
// the network pass connects it. Returns its descriptor, or -1 with errno set
// when no socket can be made.
int create_push_client(const char *host, uint16_t port, int format);

// Once per second during a receiver run: (re)connects push clients, drops
// data connections whose peer has closed or reset, then accepts waiting
// clients on every listener.
void network_pass();

// Whether every push client is connected (true without push clients).
bool push_clients_connected();

// Sends length bytes to every connected data connection of format and, for
// TKAVR with settings.write_stdout, hands them to the standard output writer
// (stdout_output.h). A connection that does not take all of it at once is
// dropped (accepted) or disconnected (push). Never blocks on a peer.
void broadcast(const char *data, uint32_t length, int format);

// End of a receiver run: drops every accepted client, disconnects every push
// client (saying so only for one that was connected). Listeners stay open.
void disconnect_all_clients();

// At exit: ends the standard output writer (stdout_output_stop), releases
// the settings texts and closes and releases every socket and record.
void cleanup();
