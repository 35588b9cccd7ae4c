// SPDX-License-Identifier: GPL-2.0-or-later
// A bounded TCP and UDP echo service and its client, for the traffic tests and the demonstration.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// What one served port has received so far.
struct echo_stats {
    std::atomic<long> messages{0};         // TCP reads that carried data, and UDP datagrams
    std::atomic<long> highest_sequence{0}; // the largest N of a payload "seq N"
};

struct echo_port {
    int tcp_listener; // a listening TCP socket, or -1
    int udp;          // a bound UDP socket, or -1
    echo_stats *stats;
};

// Binds a TCP listener and a UDP socket to address:port (dotted decimal);
// the descriptors are -1 on failure.
echo_port echo_bind(const std::string &address, unsigned short port, echo_stats *stats);

// Answers every message with "<port> <peer address> <message>" until stop is
// set or the seconds have passed, whichever comes first.
void echo_serve(const std::vector<echo_port> &ports, const std::atomic<bool> &stop, int seconds);

// A socket of type SOCK_STREAM or SOCK_DGRAM connected to address:port
// within timeout_ms, or -1.
int echo_connect(int type, const std::string &address, unsigned short port, int timeout_ms);

// Sends the message on a connected socket and returns the first reply that
// arrives within timeout_ms; empty when none does or the socket fails.
std::string echo_exchange(int fd, const std::string &message, int timeout_ms);

// The local port of a socket.
unsigned short local_port(int fd);
