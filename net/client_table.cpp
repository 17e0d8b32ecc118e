/*
 * Keeps the descriptor-indexed table of sockets and moves buffered output to the connected ones.
 * Each network pass, under the table lock, advances the push clients, drops connections whose peer
 * has gone and then accepts new ones; broadcast takes the same lock and sends to the records whose
 * kind matches the format. An accepted client is freed when it is lost, while a push client keeps
 * its record and slot for a later attempt.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "formats.h"
#include "net_internal.h"
#include "settings.h"
#include "stdout_output.h"

tcp_client *tcp_clients[TCP_CLIENTS_MAX];
uint32_t largest_fd;
pthread_mutex_t tcp_clients_lock = PTHREAD_MUTEX_INITIALIZER;

bool socket_layer_start()
{
    // Sends also pass MSG_NOSIGNAL; this covers any other write to a socket.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Clears the slots without closing sockets or freeing records, so it must run before anything is
// entered.
void tcp_clients_reset()
{
    pthread_mutex_lock(&tcp_clients_lock);
    for (int i = 0; i < TCP_CLIENTS_MAX; i++)
        tcp_clients[i] = nullptr;
    largest_fd = 0;
    pthread_mutex_unlock(&tcp_clients_lock);
}

bool tcp_clients_enter(tcp_client *c)
{
    if (c->sock < 0 || c->sock >= TCP_CLIENTS_MAX)
        return false;
    tcp_clients[c->sock] = c;
    return true;
}

bool set_nonblocking(int sock)
{
    const int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

const char *client_format_name(const tcp_client *c)
{
    // The low two bits hold the format for listeners and connections alike: kind 2 and kind 10
    // both give 2.
    return mode_names[c->kind & 3];
}

void drop_accepted_client(tcp_client *c)
{
    if (settings.verbose >= 1)
        fprintf(stderr, "Client disconnected %s:%d (%s)\n", c->host, c->port,
                client_format_name(c));
    close(c->sock);
    // The slot index is read from the record, so the record is freed last.
    tcp_clients[c->sock] = nullptr;
    free(c);
}

void disconnect_push_client(tcp_client *c)
{
    // The descriptor stays open and in its slot; connect_attempt closes it when it makes the next
    // socket.
    shutdown(c->sock, SHUT_RDWR);
    c->state = TCP_DISCONNECTED;
    if (settings.verbose >= 1)
        fprintf(stderr, "Push client disconnected from %s:%d (%s)\n", c->host, c->port,
                client_format_name(c));
}

// A peer that closed normally still takes a zero-length send, so a format
// without frames would keep its socket in CLOSE-WAIT for ever: ask the
// kernel instead whether the peer has ended its side (or the connection).
static void closed_peers_step()
{
    pollfd fds[TCP_CLIENTS_MAX];
    // Runs parallel to fds, so a poll result leads back to its record without another table
    // search.
    tcp_client *owners[TCP_CLIENTS_MAX];
    nfds_t n = 0;
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        if (!c || c->kind < 8 || c->state != TCP_CONNECTED)
            continue;
        fds[n] = {c->sock, POLLRDHUP, 0};
        owners[n++] = c;
    }
    // A timeout of 0 makes poll return at once, which matters because the table lock is held.
    if (n == 0 || poll(fds, n, 0) <= 0)
        return;
    for (nfds_t i = 0; i < n; i++) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
            continue;
        if (owners[i]->listener)
            drop_accepted_client(owners[i]);
        else
            disconnect_push_client(owners[i]);
    }
}

void network_pass()
{
    pthread_mutex_lock(&tcp_clients_lock);
    push_clients_step();
    closed_peers_step(); // after the push step: a reconnection comes 12 passes later
    listeners_accept_step();
    pthread_mutex_unlock(&tcp_clients_lock);
    // Called after unlocking, so a broadcast on the output thread need not wait for it.
    stdout_output_report();
}

void broadcast(const char *data, uint32_t length, int format)
{
    if (settings.write_stdout && format == settings.stdout_format && length > 0)
        stdout_output_put(data, length);

    // Listeners carry the bare format, so adding 8 leaves them out: format 2 matches only kind 10.
    const uint32_t kind = (uint32_t)format + 8;
    pthread_mutex_lock(&tcp_clients_lock);
    for (uint32_t i = 0; i <= largest_fd && i < (uint32_t)TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        if (!c || c->kind != kind || c->state != TCP_CONNECTED)
            continue;
        const ssize_t sent = send(c->sock, data, length, MSG_NOSIGNAL);
        // A full send buffer gives a short count or -1; the connection is ended because the unsent
        // rest is not kept for a later try.
        if (sent == (ssize_t)length)
            continue;
        if (c->listener)
            drop_accepted_client(c);
        else
            disconnect_push_client(c);
    }
    pthread_mutex_unlock(&tcp_clients_lock);
}

void disconnect_all_clients()
{
    pthread_mutex_lock(&tcp_clients_lock);
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        if (!c || c->kind < 8)
            continue;
        if (c->listener) {
            drop_accepted_client(c);
        } else if (c->state == TCP_CONNECTED) {
            disconnect_push_client(c);
        } else {
            // Never connected: nothing to report, an attempt to abandon.
            shutdown(c->sock, SHUT_RDWR);
            c->state = TCP_DISCONNECTED;
        }
    }
    pthread_mutex_unlock(&tcp_clients_lock);
}

void cleanup()
{
    stdout_output_stop();
    free(settings.stats_json);
    // Nulling each pointer makes a repeated call harmless, as free accepts null.
    settings.stats_json = nullptr;
    free(settings.stats_prometheus);
    settings.stats_prometheus = nullptr;
    free(settings.file_input);
    settings.file_input = nullptr;
    free(settings.record_file);
    settings.record_file = nullptr;

    pthread_mutex_lock(&tcp_clients_lock);
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        // Accepted clients are released through their listener in the inner loop below.
        if (!c || c->listener)
            continue;
        close(c->sock);
        tcp_clients[i] = nullptr;
        // Searches the whole table, since a client's descriptor may be lower than its listener's.
        // For a push client nothing matches.
        for (int j = 0; j < TCP_CLIENTS_MAX; j++) {
            tcp_client *a = tcp_clients[j];
            if (a && a->listener == c)
                drop_accepted_client(a);
        }
        // A push client may still hold a reference to a running look-up, which a plain free would
        // leak.
        if (c->kind >= 8)
            free_push_client(c);
        else
            free(c);
    }
    pthread_mutex_unlock(&tcp_clients_lock);
}
