// SPDX-License-Identifier: GPL-2.0-or-later
// The echo service and client as a program, for trying forwards by hand.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "echo.hpp"

namespace {

// Puts the echo service and its client behind a command line. main checks the argument count and
// the numeric limits, then either serves one port for a set time or sends a message repeatedly
// over one connection and prints what came back. The exit status is 0 on success, 1 when binding,
// connecting or any reply failed, and 2 for wrong usage.
int usage()
{
    std::fputs("usage: echo_peer serve ADDRESS PORT SECONDS\n"
               "       echo_peer tcp|udp ADDRESS PORT MESSAGE [COUNT [INTERVAL_MS]]\n",
               stderr);
    return 2;
}

// Gives 0 for text without a leading number and for values outside 1 to 65535, so "65536" becomes
// 0 rather than wrapping around.
unsigned short port_argument(const char *text)
{
    const long port = std::strtol(text, nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

int serve(const char *address, unsigned short port, int seconds)
{
    echo_stats stats;
    const echo_port served = echo_bind(address, port, &stats);
    // A service with only one of the two protocols is refused, though echo_bind can return one.
    if (served.tcp_listener < 0 || served.udp < 0) {
        std::perror("echo_peer: bind");
        return 1;
    }
    // Nothing sets this flag, so the time limit alone ends the service.
    const std::atomic<bool> stop{false};
    echo_serve({served}, stop, seconds);
    return 0;
}

struct answer {
    bool replied;
    std::string said; // the reply, or why none came
};

// One message and its reply, or why none came: the time ran out, or the system's error, a reset say.
answer exchange(int fd, const std::string &message, int timeout_ms)
{
    // Follows the same steps as echo_exchange, but keeps the reason for a failure, which that
    // function reduces to an empty string.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return {false, std::string("no reply: ") + std::strerror(errno)};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {false, "no reply within " + std::to_string(timeout_ms) + " ms"};
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0)
        return {true, "reply \"" + std::string(buffer, static_cast<std::size_t>(n)) + "\""};
    // Zero bytes is an orderly close by the peer and leaves no errno to report; on an error, errno
    // still belongs to recv.
    return {false, n == 0 ? "no reply: the connection was closed" : std::string("no reply: ") + std::strerror(errno)};
}

// Sends the message count times over one connection, printing each reply or why none came.
int talk(int type, const char *address, unsigned short port, const std::string &message, int count, int interval_ms)
{
    const int fd = echo_connect(type, address, port, 1000);
    // Connecting a UDP socket sends nothing, so an absent UDP peer shows up only later, as a
    // message without a reply.
    if (fd < 0) {
        std::printf("%s %s/%u: no connection\n", type == SOCK_STREAM ? "tcp" : "udp", address, port);
        return 1;
    }
    int answered = 0;
    for (int i = 1; i <= count; ++i) {
        // The number is added only for repeated messages. With the message "seq" and a count of 3
        // this sends "seq 1" to "seq 3", the form from which the service records its highest
        // sequence.
        const std::string sent = count > 1 ? message + " " + std::to_string(i) : message;
        const answer a = exchange(fd, sent, 1000);
        std::printf("sent \"%s\": %s\n", sent.c_str(), a.said.c_str());
        // Without the flush, lines written to a pipe or file would stay in the buffer until the
        // end of the run.
        std::fflush(stdout);
        answered += a.replied ? 1 : 0;
        if (i < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    close(fd);
    // A single unanswered message is enough for status 1.
    return answered == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 5) {
        // Text that is not a number gives 0 and so ends in the usage message, as does more than an
        // hour.
        const int seconds = std::atoi(argv[4]);
        return seconds > 0 && seconds <= 3600 ? serve(argv[2], port_argument(argv[3]), seconds) : usage();
    }
    if ((mode == "tcp" || mode == "udp") && argc >= 5 && argc <= 7) {
        // COUNT defaults to one message and INTERVAL_MS to no pause; the limits below hold for
        // given values and defaults alike.
        const int count = argc > 5 ? std::atoi(argv[5]) : 1;
        const int interval = argc > 6 ? std::atoi(argv[6]) : 0;
        if (count < 1 || count > 1000 || interval < 0 || interval > 10000)
            return usage();
        return talk(mode == "tcp" ? SOCK_STREAM : SOCK_DGRAM, argv[2], port_argument(argv[3]), argv[4], count,
                    interval);
    }
    return usage();
}
