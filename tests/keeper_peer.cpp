// SPDX-License-Identifier: GPL-2.0-or-later
// A client or a squatter of the keeper's socket, run inside a test's namespace:
//   keeper_peer garbage|oversized|silent|unread   one bad client; prints "cut" when the keeper closes
//                                                 the connection within 20 s, "held" otherwise
//   keeper_peer requests N                        N listings one after another; prints how many were answered
//   keeper_peer add PROTOCOL                      an add of 9.9.9.9/9 -> 9.9.9.8/9 with that protocol number,
//                                                 sent as is; prints the answer's errno
//   keeper_peer squat mute|lie                    binds the keeper's name first: never answers, or answers
//                                                 every request with success and a forged listing;
//                                                 prints "bound", ends after 60 s
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace {

using namespace dravelune;

socklen_t keeper_address(sockaddr_un &address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
}

int connected()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    const socklen_t size = keeper_address(address);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0) {
        perror("keeper_peer: connect");
        exit(1);
    }
    return fd;
}

// Whether the keeper closes the connection within 20 s; reads nothing when read is false, so that an
// answer stays unread in the socket.
bool cut_off(int fd, bool read)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, static_cast<short>(read ? POLLIN : 0), 0};
        if (poll(&p, 1, 100) > 0) {
            if ((p.revents & (POLLHUP | POLLERR)) != 0)
                return true;
            char buffer[4096];
            if (read && recv(fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }
    return false;
}

int bad_client(const std::string &kind)
{
    const int fd = connected();
    std::string bytes;
    keeper_request listing;
    listing.kind = request_kind::listing;
    if (kind == "garbage")
        bytes.assign(4096, '\xff');
    else if (kind == "oversized")
        bytes = encode_request(listing).substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + std::string(4096, 'x');
    else if (kind == "unread")
        bytes = encode_request(listing);
    if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        return 1;
    (void)puts(cut_off(fd, kind != "unread") ? "cut" : "held");
    return 0;
}

int requests(long count)
{
    keeper_request listing;
    listing.kind = request_kind::listing;
    const std::string bytes = encode_request(listing);
    long answered = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = connected();
        std::string in;
        char buffer[65536];
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? 1 : -1;
        while (n > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            in.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        keeper_answer a;
        if (decode_answer(in.data(), in.size(), a) && a.error == 0)
            ++answered;
    }
    (void)printf("%ld\n", answered);
    return 0;
}

int add(int protocol)
{
    keeper_request r;
    r.kind = request_kind::change;
    r.capacity = max_capacity;
    r.c = {opt_add, {protocol, 0x09090909, 9, 0x09090908, 9}};
    const std::string bytes = encode_request(r);
    const int fd = connected();
    std::string in;
    char buffer[4096];
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? 1 : -1;
    while (n > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        in.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    keeper_answer a;
    if (!decode_answer(in.data(), in.size(), a))
        return 1;
    (void)printf("%d\n", a.error);
    return 0;
}

int squat(bool lie)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    const socklen_t size = keeper_address(address);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || listen(fd, 16) != 0) {
        perror("keeper_peer: bind");
        return 1;
    }
    (void)puts("bound");
    (void)fflush(stdout);
    std::vector<int> held;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0)
            continue;
        if (!lie) {
            held.push_back(client);
            continue;
        }
        char buffer[65536];
        (void)recv(client, buffer, sizeof buffer, 0);
        const std::string forged = encode_answer(keeper_answer{0, "forged\n", {}});
        (void)send(client, forged.data(), forged.size(), MSG_NOSIGNAL);
        close(client);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "requests" && argc == 3)
        return requests(strtol(argv[2], nullptr, 10));
    if (what == "add" && argc == 3)
        return add(static_cast<int>(strtol(argv[2], nullptr, 10)));
    if (what == "squat" && argc == 3)
        return squat(std::string(argv[2]) == "lie");
    if (argc == 2 && (what == "garbage" || what == "oversized" || what == "silent" || what == "unread"))
        return bad_client(what);
    (void)fputs("usage: keeper_peer garbage|oversized|silent|unread | requests N | squat mute|lie\n", stderr);
    return 2;
}
