// SPDX-License-Identifier: GPL-2.0-or-later
// A bounded TCP and UDP echo service and its client, for the traffic tests and the demonstration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "echo.hpp"

namespace {

// Implements a single-threaded echo service on poll, and the client side that talks to it.
// echo_bind opens a TCP listener and a UDP socket on one address, and echo_serve then watches
// these and the connections it accepts, counts each message in the port's echo_stats and answers
// with the port, the peer's address and the payload. A client gets a socket from echo_connect and
// passes it to echo_exchange. The caller keeps ownership of the bound sockets and of the stats,
// which must outlive echo_serve; only accepted connections are closed there.
constexpr std::size_t max_connections = 64;

// An address that is not dotted decimal, such as "1.2.3", is signalled by the family AF_UNSPEC, so
// callers must compare sin_family with AF_INET before they use the result.
sockaddr_in endpoint(const std::string &address, unsigned short port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        sa.sin_family = AF_UNSPEC;
    return sa;
}

// Asks the kernel for the bound port, which also works when the kernel chose it; 0 means that the
// call failed.
unsigned short port_of(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

std::string reply_to(int served_fd, const sockaddr_in &peer, const char *data, std::size_t size)
{
    char peer_text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    return std::to_string(port_of(served_fd)) + " " + peer_text + " " + std::string(data, size);
}

void count(echo_stats *stats, const char *data, std::size_t size)
{
    ++stats->messages;
    const std::string text(data, size);
    // Tests for the prefix only. "seq 12" yields 12, while "seq x" yields 0, which never exceeds
    // the starting value.
    if (text.rfind("seq ", 0) == 0) {
        const long sequence = std::strtol(text.c_str() + 4, nullptr, 10);
        long seen = stats->highest_sequence.load();
        // A failed exchange reloads seen with the current value, so the loop ends either by
        // storing this sequence or by finding one at least as large. The maximum never goes down,
        // even when several threads count into the same stats.
        while (sequence > seen && !stats->highest_sequence.compare_exchange_weak(seen, sequence)) {
        }
    }
}

struct watched {
    int fd;
    // The kind decides how echo_serve handles a ready descriptor, and only kind 1 is ever closed
    // by it.
    int kind; // 0 listener, 1 connection, 2 datagram socket
    echo_stats *stats;
};

// Returns false when the connection is finished.
bool serve_connection(const watched &w)
{
    // One read is one message: a TCP payload longer than 2048 bytes is counted and answered in
    // several pieces.
    char buffer[2048];
    const ssize_t n = recv(w.fd, buffer, sizeof buffer, 0);
    // Zero means that the peer closed its side and a negative value is an error; either ends the
    // connection.
    if (n <= 0)
        return false;
    count(w.stats, buffer, static_cast<std::size_t>(n));
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(w.fd, reinterpret_cast<sockaddr *>(&peer), &length);
    const std::string reply = reply_to(w.fd, peer, buffer, static_cast<std::size_t>(n));
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partly sent reply also ends the connection.
    return send(w.fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

void serve_datagram(const watched &w)
{
    char buffer[2048];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The socket itself is blocking, and poll can report a datagram that the kernel then discards,
    // so without MSG_DONTWAIT this call could stall all other ports. A result of 0 is an empty
    // datagram, which is counted and answered like any other.
    const ssize_t n = recvfrom(w.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), &length);
    if (n < 0)
        return;
    count(w.stats, buffer, static_cast<std::size_t>(n));
    const std::string reply = reply_to(w.fd, peer, buffer, static_cast<std::size_t>(n));
    sendto(w.fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&peer), length);
}

} // namespace

echo_port echo_bind(const std::string &address, unsigned short port, echo_stats *stats)
{
    // Both descriptors start as -1, which is also the answer to a bad address. TCP and UDP are
    // then opened independently, so one can succeed while the other stays -1, and callers need to
    // check both.
    echo_port result{-1, -1, stats};
    const sockaddr_in sa = endpoint(address, port);
    if (sa.sin_family != AF_INET)
        return result;
    const int one = 1;
    result.tcp_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the listener bind again while connections of an earlier run still linger in TIME_WAIT.
    setsockopt(result.tcp_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(result.tcp_listener, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(result.tcp_listener, 16) != 0) {
        close(result.tcp_listener);
        result.tcp_listener = -1;
    }
    result.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(result.udp, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(result.udp);
        result.udp = -1;
    }
    return result;
}

void echo_serve(const std::vector<echo_port> &ports, const std::atomic<bool> &stop, int seconds)
{
    std::vector<watched> fds;
    for (const auto &port : ports) {
        if (port.tcp_listener >= 0)
            fds.push_back({port.tcp_listener, 0, port.stats});
        if (port.udp >= 0)
            fds.push_back({port.udp, 2, port.stats});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // poll waits at most 20 ms, so an idle service notices stop or the deadline about that soon.
    // The steady clock keeps the deadline independent of changes to the system time.
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        for (const auto &w : fds)
            polled.push_back({w.fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), 20) <= 0)
            continue;
        // The list for the next round is built apart, because adding to fds here would invalidate
        // the reference w and break the match between fds and polled by index.
        std::vector<watched> next;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const watched &w = fds[i];
            bool keep = true;
            if (polled[i].revents != 0) {
                if (w.kind == 0) {
                    const int connection = accept4(w.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    // The sum includes listeners and UDP sockets, so accepting never brings the
                    // watched set above 64. With one port whose listener comes first, 63 watched
                    // descriptors still allow an accept and 64 do not. A surplus connection is
                    // accepted and closed, since left waiting it would keep the listener ready.
                    if (connection >= 0 && fds.size() + next.size() < max_connections)
                        next.push_back({connection, 1, w.stats});
                    else if (connection >= 0)
                        close(connection);
                } else if (w.kind == 1) {
                    keep = serve_connection(w);
                } else {
                    serve_datagram(w);
                }
            }
            if (keep)
                next.push_back(w);
            else
                close(w.fd);
        }
        fds = next;
    }
    for (const auto &w : fds) {
        if (w.kind == 1)
            close(w.fd);
    }
}

int echo_connect(int type, const std::string &address, unsigned short port, int timeout_ms)
{
    const sockaddr_in sa = endpoint(address, port);
    if (sa.sin_family != AF_INET)
        return -1;
    // Non-blocking, so that poll can bound the wait for the connection by timeout_ms.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = errno;
        socklen_t length = sizeof error;
        // Only EINPROGRESS is worth waiting for. The socket also becomes writable when the attempt
        // fails, so SO_ERROR, read into the same variable, tells the outcome. A UDP connect
        // normally completes at once and skips this block.
        if (error != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::string echo_exchange(int fd, const std::string &message, int timeout_ms)
{
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return "";
    // Waits once and reads once: a TCP reply that arrives in pieces is returned only as far as it
    // has come.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return "";
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

unsigned short local_port(int fd)
{
    return port_of(fd);
}
