#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_internal.h"
#include "settings.h"

static void lookup_release(host_lookup *l)
{
    if (l->refs.fetch_sub(1) == 1)
        free(l);
}

static void *host_lookup_threadproc(void *arg)
{
    host_lookup *l = (host_lookup *)arg;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int32_t result = LOOKUP_FAILED;
    if (getaddrinfo(l->host, nullptr, &hints, &res) == 0 && res) {
        l->addr = ((const sockaddr_in *)res->ai_addr)->sin_addr;
        result = LOOKUP_DONE;
    }
    if (res)
        freeaddrinfo(res);
    l->state.store(result);
    lookup_release(l);
    return nullptr;
}

// Starts a look-up of c->host; false when no thread could be started.
static bool lookup_start(tcp_client *c)
{
    host_lookup *l = (host_lookup *)calloc(1, sizeof *l);
    if (!l)
        return false;
    memcpy(l->host, c->host, sizeof l->host);
    l->refs.store(2);
    l->state.store(LOOKUP_RUNNING);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attr, host_lookup_threadproc, l) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        free(l);
        return false;
    }
    c->lookup = l;
    return true;
}

void free_push_client(tcp_client *c)
{
    if (c->lookup)
        lookup_release(c->lookup);
    free(c);
}

int create_push_client(const char *host, uint16_t port, int format)
{
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    tcp_client *c = nullptr;
    if (sock >= TCP_CLIENTS_MAX || !(c = (tcp_client *)calloc(1, sizeof *c))) {
        close(sock);
        errno = sock >= TCP_CLIENTS_MAX ? EMFILE : ENOMEM;
        return -1;
    }
    c->sock = sock;
    snprintf(c->host, sizeof c->host, "%s", host);
    c->port = port;
    c->state = TCP_DISCONNECTED;
    c->retry_ticks = 11;
    c->kind = (uint32_t)format + 8;
    pthread_mutex_lock(&tcp_clients_lock);
    tcp_clients_enter(c);
    pthread_mutex_unlock(&tcp_clients_lock);
    return sock;
}

// At verbose 1: why an attempt of c did not connect.
static void report_connect_failure(const tcp_client *c, int err)
{
    if (settings.verbose >= 1)
        fprintf(stderr, "Push client cannot connect to %s:%d (%s): %s\n", c->host, c->port,
                client_format_name(c), strerror(err));
}

// Starts a connection without waiting: state 2, or 0 when it failed at once.
// retry_ticks counts on from the attempt, which may have begun with a look-up.
static void connect_start(tcp_client *c, in_addr addr)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(c->port);
    if (connect(c->sock, (const sockaddr *)&to, sizeof to) == 0 || errno == EINPROGRESS) {
        c->state = TCP_CONNECTING;
    } else {
        c->state = TCP_DISCONNECTED;
        report_connect_failure(c, errno);
    }
}

// A new socket for c and, when its host is an address, the connection; a
// host name is looked up first. False when c has been given up (no socket,
// or a descriptor with no place in the table) and released.
static bool connect_attempt(tcp_client *c)
{
    tcp_clients[c->sock] = nullptr;
    close(c->sock);
    c->sock = socket(AF_INET, SOCK_STREAM, 0);
    if (c->sock < 0) {
        if (settings.verbose >= 1)
            fprintf(stderr, "Error opening socket: %s\n", strerror(errno));
        free_push_client(c);
        return false;
    }
    if (!tcp_clients_enter(c)) {
        if (settings.verbose >= 1)
            fprintf(stderr, "No room for push client %s:%d, giving it up\n", c->host, c->port);
        close(c->sock);
        free_push_client(c);
        return false;
    }
    c->retry_ticks = 0;
    const int sndbuf = TCP_SEND_BUFFER;
    const int one = 1;
    setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (!set_nonblocking(c->sock)) {
        if (settings.verbose >= 1)
            fprintf(stderr, "Error setting non-block, can't connect: %s\n", c->host);
        return true;
    }
    setsockopt(c->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    in_addr addr;
    if (inet_pton(AF_INET, c->host, &addr) == 1)
        connect_start(c, addr);
    else if (!lookup_start(c) && settings.verbose >= 1)
        fprintf(stderr, "Error resolving host: %s\n", c->host);
    return true;
}

// The answer of a finished look-up: connect, or report the failure.
static void lookup_finish(tcp_client *c, int32_t result)
{
    const in_addr addr = c->lookup->addr;
    lookup_release(c->lookup);
    c->lookup = nullptr;
    if (result == LOOKUP_DONE) {
        connect_start(c, addr);
    } else if (settings.verbose >= 1) {
        fprintf(stderr, "Error resolving host: %s\n", c->host);
    }
}

// State 2: connected once writable without a socket error; a failed attempt,
// or one still pending after 12 passes, goes back to state 0.
static void connecting_step(tcp_client *c)
{
    pollfd p{};
    p.fd = c->sock;
    p.events = POLLOUT;
    if (poll(&p, 1, 0) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
            c->state = TCP_CONNECTED;
            c->retry_ticks = 0;
            if (settings.verbose >= 1)
                fprintf(stderr, "Push client connected to %s:%d (%s)\n", c->host, c->port,
                        client_format_name(c));
            return;
        }
        if (err != 0 || (p.revents & (POLLERR | POLLHUP))) {
            c->state = TCP_DISCONNECTED;
            report_connect_failure(c, err != 0 ? err : ECONNRESET);
            return;
        }
    }
    if (c->retry_ticks > 10) {
        c->state = TCP_DISCONNECTED;
        report_connect_failure(c, ETIMEDOUT);
        return;
    }
    c->retry_ticks++;
}

// Returns false when c was released.
static bool push_client_step(tcp_client *c)
{
    if (c->state == TCP_CONNECTING) {
        connecting_step(c);
        // A failed or timed-out attempt counts on in state 0 from here.
    }
    if (c->state != TCP_DISCONNECTED)
        return true;
    if (c->lookup) {
        // The passes of the look-up count towards the next attempt.
        if (c->retry_ticks < 255)
            c->retry_ticks++;
        const int32_t result = c->lookup->state.load();
        if (result != LOOKUP_RUNNING)
            lookup_finish(c, result);
        return true;
    }
    const uint8_t before = c->retry_ticks++;
    if (before > 10)
        return connect_attempt(c);
    return true;
}

void push_clients_step()
{
    // A record moves to its new descriptor during an attempt: collect first,
    // so each push client gets exactly one step per pass.
    tcp_client *push[TCP_CLIENTS_MAX];
    int n = 0;
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        tcp_client *c = tcp_clients[i];
        if (c && c->kind >= 8 && !c->listener)
            push[n++] = c;
    }
    for (int i = 0; i < n; i++)
        push_client_step(push[i]);
}

bool push_clients_connected()
{
    bool all = true;
    pthread_mutex_lock(&tcp_clients_lock);
    for (int i = 0; i < TCP_CLIENTS_MAX; i++) {
        const tcp_client *c = tcp_clients[i];
        if (c && c->kind >= 8 && !c->listener && c->state != TCP_CONNECTED)
            all = false;
    }
    pthread_mutex_unlock(&tcp_clients_lock);
    return all;
}
