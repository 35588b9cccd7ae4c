// SPDX-License-Identifier: GPL-2.0-or-later
// The echo service and client as a program, for trying forwards by hand.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "echo.hpp"

namespace {

int usage()
{
    std::fputs("usage: echo_peer serve ADDRESS PORT SECONDS\n"
               "       echo_peer tcp|udp ADDRESS PORT MESSAGE [COUNT [INTERVAL_MS]]\n",
               stderr);
    return 2;
}

unsigned short port_argument(const char *text)
{
    const long port = std::strtol(text, nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

int serve(const char *address, unsigned short port, int seconds)
{
    echo_stats stats;
    const echo_port served = echo_bind(address, port, &stats);
    if (served.tcp_listener < 0 || served.udp < 0) {
        std::perror("echo_peer: bind");
        return 1;
    }
    const std::atomic<bool> stop{false};
    echo_serve({served}, stop, seconds);
    return 0;
}

// Sends the message count times over one connection, printing each reply.
int talk(int type, const char *address, unsigned short port, const std::string &message, int count, int interval_ms)
{
    const int fd = echo_connect(type, address, port, 1000);
    if (fd < 0) {
        std::printf("%s %s/%u: no connection\n", type == SOCK_STREAM ? "tcp" : "udp", address, port);
        return 1;
    }
    int answered = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string sent = count > 1 ? message + " " + std::to_string(i) : message;
        const std::string reply = echo_exchange(fd, sent, 1000);
        std::printf("sent \"%s\": %s\n", sent.c_str(),
                    reply.empty() ? "no reply" : ("reply \"" + reply + "\"").c_str());
        std::fflush(stdout);
        answered += reply.empty() ? 0 : 1;
        if (i < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    close(fd);
    return answered == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 5) {
        const int seconds = std::atoi(argv[4]);
        return seconds > 0 && seconds <= 3600 ? serve(argv[2], port_argument(argv[3]), seconds) : usage();
    }
    if ((mode == "tcp" || mode == "udp") && argc >= 5 && argc <= 7) {
        const int count = argc > 5 ? std::atoi(argv[5]) : 1;
        const int interval = argc > 6 ? std::atoi(argv[6]) : 0;
        if (count < 1 || count > 1000 || interval < 0 || interval > 10000)
            return usage();
        return talk(mode == "tcp" ? SOCK_STREAM : SOCK_DGRAM, argv[2], port_argument(argv[3]), argv[4], count,
                    interval);
    }
    return usage();
}
