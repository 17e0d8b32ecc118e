/*
 * Opens listening sockets and turns the connections waiting on them into client records. A
 * listener is entered in the shared table under its lock; the accept step, which runs with that
 * lock already held, later finds it by its kind and gives each new client the listener's format
 * and a pointer back to it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "net_internal.h"
#include "settings.h"

int create_listener(uint16_t port, int format)
{
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (sock >= TCP_CLIENTS_MAX && settings.verbose >= 1)
        fprintf(stderr, "Socket %d has no place in the client table\n", sock);
    tcp_client *c = nullptr;
    // The tests run in order and stop at the first failure. SO_REUSEADDR must precede bind to
    // affect it, and the allocation comes last so that a failure leaves only the socket to close.
    if (sock >= TCP_CLIENTS_MAX || !set_nonblocking(sock) ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(sock, (const sockaddr *)&addr, sizeof addr) != 0 || listen(sock, 5) != 0 ||
        !(c = (tcp_client *)calloc(1, sizeof *c))) {
        close(sock);
        return -1;
    }
    if (settings.verbose >= 1)
        fprintf(stderr, "Listening for %s clients on port %d\n", mode_names[format], port);
    c->sock = sock;
    strcpy(c->host, "0.0.0.0");
    c->port = port;
    c->state = TCP_CONNECTED;
    c->kind = (uint32_t)format;
    pthread_mutex_lock(&tcp_clients_lock);
    // Cannot be refused, as the descriptor's range was checked above.
    tcp_clients_enter(c);
    pthread_mutex_unlock(&tcp_clients_lock);
    return sock;
}

// Serves one accepted socket of listener l; false when it was closed instead.
static bool accept_one(tcp_client *l, int sock, const sockaddr_in &peer)
{
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const unsigned port = ntohs(peer.sin_port);
    const int sndbuf = TCP_SEND_BUFFER;
    const int one = 1;
    // Broadcast drops a client that cannot take a whole buffer at once, so the send buffer decides
    // how far a slow reader may lag.
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!set_nonblocking(sock)) {
        if (settings.verbose >= 1)
            fprintf(stderr, "Error setting non-block, can't accept connection: %s:%u\n",
                    address, port);
        close(sock);
        return false;
    }
    tcp_client *c = nullptr;
    // The range is tested first, so nothing is allocated for a descriptor without a slot.
    if (sock >= TCP_CLIENTS_MAX || !(c = (tcp_client *)calloc(1, sizeof *c))) {
        if (settings.verbose >= 1)
            fprintf(stderr, "No room for another client, closing %s:%u\n", address, port);
        close(sock);
        return false;
    }
    c->sock = sock;
    snprintf(c->host, sizeof c->host, "%s", address);
    c->port = (uint16_t)port;
    c->state = TCP_CONNECTED;
    // A listener of kind 1 yields clients of kind 9, the value broadcast looks for with format 1.
    c->kind = l->kind + 8;
    // A non-null listener is also what tells an accepted client from a push client.
    c->listener = l;
    tcp_clients_enter(c);
    if (settings.verbose >= 1)
        fprintf(stderr, "Client connected from %s:%d (%s)\n", c->host, c->port,
                client_format_name(c));
    return true;
}

void listeners_accept_step()
{
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        if (!c)
            continue;
        if (c->kind < 8) {
            // Empties the queue of waiting connections; the listener is non-blocking, so accept
            // fails instead of waiting once none is left.
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const int sock = accept(c->sock, (sockaddr *)&peer, &len);
                if (sock < 0)
                    break;
                // The result is ignored so that one refused peer does not hold up those queued
                // behind it.
                accept_one(c, sock, peer);
            }
        }
        // A client accepted into a higher slot is reached later in this same loop, and one in a
        // lower slot is already covered by its listener's index, so broadcast can reach both after
        // this pass.
        if ((uint32_t)i > largest_fd)
            largest_fd = (uint32_t)i;
    }
}
