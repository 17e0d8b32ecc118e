// Loopback helpers for the network tests (127.0.0.1 only).
#pragma once

#include <cstdint>
#include <string>

#include "net.h"

// Local port of a bound socket.
uint16_t local_port(int sock);

// Blocking connect to 127.0.0.1:port; -1 on failure.
int connect_loopback(uint16_t port);

// A listening socket on 127.0.0.1 (port 0: any free one); -1 on failure.
int listen_loopback(uint16_t port);

// Reads until want bytes arrived or timeout_ms passed without data.
std::string read_for(int fd, size_t want, int timeout_ms);

// Closes with a reset instead of an orderly end.
void close_with_reset(int fd);

// The record of the first push client, or null.
tcp_client *find_push_client();

// Number of accepted clients in the table.
int accepted_count();

// How often needle occurs in text.
size_t count_of(const std::string &text, const std::string &needle);
