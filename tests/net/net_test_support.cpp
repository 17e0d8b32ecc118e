/*
 * Gives the network tests plain blocking sockets for the far end of a connection, plus read-only
 * scans of the global tcp_clients table. The scans take no lock, so call them when no other thread
 * changes the table.
 */
#include "net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

uint16_t local_port(int sock)
{
    // Stays zeroed if getsockname() fails, which gives port 0.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

int connect_loopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (const sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_loopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Lets a test listen again on a port whose earlier connections have just ended.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, (const sockaddr *)&a, sizeof a) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_for(int fd, size_t want, int timeout_ms)
{
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        // The timeout restarts after each piece, and a read may bring more than want.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

void close_with_reset(int fd)
{
    // Lingering for zero seconds makes close() discard unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

tcp_client *find_push_client()
{
    for (int i = 0; i < TCP_CLIENTS_MAX; i++)
        if (tcp_clients[i] && tcp_clients[i]->kind >= 8 && !tcp_clients[i]->listener)
            return tcp_clients[i];
    return nullptr;
}

int accepted_count()
{
    int n = 0;
    for (int i = 0; i < TCP_CLIENTS_MAX; i++)
        if (tcp_clients[i] && tcp_clients[i]->listener)
            n++;
    return n;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Advancing by one counts overlaps: "aa" occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}
