// SPDX-License-Identifier: GPL-2.0-or-later
// A client or a squatter of the keeper's socket, run inside a test's namespace:
//   keeper_peer garbage|oversized|silent|unread   one bad client; prints "cut" when the keeper closes
//                                                 the connection within 20 s, "held" otherwise
//   keeper_peer requests N                        N listings one after another; prints how many were answered
//   keeper_peer add PROTOCOL                      an add of 9.9.9.9/9 -> 9.9.9.8/9 with that protocol number,
//                                                 sent as is; prints the answer's errno
//   keeper_peer change OPTION PROTOCOL            the same with the change's option too; prints the errno,
//                                                 or "cut" when the keeper closes without an answer
//   keeper_peer replace PROTOCOL LPORT RPORT RADDR  a replace with 9.9.9.9/9 -> 9.9.9.8/9 of tcp and an entry of
//                                                 local 1.0.0.127 with the fields given (RADDR a number);
//                                                 prints the answer's errno, or "cut"
//   keeper_peer malformed KIND                    a request with its proof but wrong: wrong-magic,
//                                                 wrong-version, half (then our end closed for writing),
//                                                 access-body, listing-body or entries-body (a byte after
//                                                 a request that has none), or two-proofs (a listing with
//                                                 two descriptors); prints "cut" when the keeper
//                                                 closes without an answer within 1 s, else what it did
//   keeper_peer squat mute|lie|full|close|bad-entries  binds the keeper's name first: never answers, answers
//                                                 every request with success and a forged listing,
//                                                 fills its backlog (of 0) with a connection of its own
//                                                 and never accepts, reads each request and closes
//                                                 without an answer, or (bad-entries) answers every
//                                                 request with success and an entry of protocol 99 and
//                                                 remote port 0; prints "bound", ends after 60 s
//   keeper_peer linger proof|extra|later N        N connections, each passing a TCP socket connected to a
//                                                 listener of ours on 127.0.0.1 that never accepts, its
//                                                 send buffer full and SO_LINGER {1, 30}, so that its last
//                                                 close waits: as the proof of a listing, beside the proof
//                                                 in the same message, or with the request's last byte
//                                                 after the proof came with the others; prints "passed"
//                                                 once one at least was sent, ends after 60 s
//   keeper_peer flood SECONDS                     non-blocking connects closed at once, as fast as it can,
//                                                 for that long; prints "flooding" first
//   keeper_peer hold N                            makes N silent connections, as fast as it can, keeps
//                                                 them; prints "holding" once made, ends after 60 s
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "passing.hpp"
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

// Sends a request as the facility does: the first of a connection with a netfilter socket of our
// own as the proof that we may change the table.
bool send_request(int fd, const std::string &bytes)
{
    const int proof = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    ssize_t n = proof < 0 ? -1 : send_passing(fd, bytes.data(), bytes.size(), &proof, 1);
    if (proof >= 0)
        close(proof);
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (n > 0 && sent < bytes.size()) {
        n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return sent == bytes.size();
}

// The answer to the request sent on fd, read until it is whole: false when none came whole.
bool read_answer(int fd, keeper_answer &a)
{
    std::string in;
    char buffer[65536];
    for (;;) {
        const auto whole = message_size(in.data(), in.size(), max_answer);
        if (whole < 0)
            return false;
        if (whole > 0 && in.size() >= static_cast<std::size_t>(whole))
            return decode_answer(in.data(), static_cast<std::size_t>(whole), a);
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        in.append(buffer, static_cast<std::size_t>(n));
    }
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
    if (kind == "unread")
        return send_request(fd, encode_request(listing)) && puts(cut_off(fd, false) ? "cut" : "held") >= 0 ? 0 : 1;
    if (kind == "garbage")
        bytes.assign(4096, '\xff');
    else if (kind == "oversized")
        bytes = encode_request(listing).substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + std::string(4096, 'x');
    if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        return 1;
    (void)puts(cut_off(fd, true) ? "cut" : "held");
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
        keeper_answer a;
        if (send_request(fd, bytes) && read_answer(fd, a) && a.error == 0)
            ++answered;
        close(fd);
    }
    (void)printf("%ld\n", answered);
    return 0;
}

// Sends the request on a connection of its own and prints the answer's errno, or "cut" when none
// came: 1 when it could not be sent.
int ask_and_say(const keeper_request &r)
{
    const int fd = connected();
    keeper_answer a;
    const bool sent = send_request(fd, encode_request(r));
    const bool answered = sent && read_answer(fd, a);
    close(fd);
    if (!sent)
        return 1;
    (void)puts(answered ? std::to_string(a.error).c_str() : "cut");
    return 0;
}

int change_table(int option, int protocol)
{
    keeper_request r;
    r.kind = request_kind::change;
    r.capacity = max_capacity;
    r.c = {option, {protocol, 0x09090909, 9, 0x09090908, 9}};
    return ask_and_say(r);
}

int replace_table(int protocol, int local_port, int remote_port, std::uint32_t remote_addr)
{
    keeper_request r;
    r.kind = request_kind::replace;
    r.capacity = max_capacity;
    r.entries = {{6, 0x09090909, 9, 0x09090908, 9},
                 {protocol, 0x0100007f, static_cast<std::uint16_t>(local_port), remote_addr,
                  static_cast<std::uint16_t>(remote_port)}};
    return ask_and_say(r);
}

// A whole request with two descriptors.
bool send_two(int fd, const std::string &bytes, const int (&proofs)[2])
{
    return proofs[0] >= 0 && proofs[1] >= 0 &&
           send_passing(fd, bytes.data(), bytes.size(), proofs, 2) == static_cast<ssize_t>(bytes.size());
}

// A whole request with two netfilter sockets of our own where one is the proof.
bool send_two_proofs(int fd, const std::string &bytes)
{
    const int proofs[2] = {socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER),
                           socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)};
    const bool sent = send_two(fd, bytes, proofs);
    close(proofs[0]);
    close(proofs[1]);
    return sent;
}

// A TCP socket whose last close waits up to 30 s: connected to the listener, which never accepts,
// with more sent than the connection takes. -1 when it could not be made so.
int lingering_socket(const sockaddr_in &to)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        perror("keeper_peer: tcp");
        return -1;
    }
    const std::string chunk(4096, 'x');
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i)
        full = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno == EAGAIN;
    const linger waits{1, 30};
    if (!full || setsockopt(fd, SOL_SOCKET, SO_LINGER, &waits, sizeof waits) != 0) {
        (void)fputs("keeper_peer: the send buffer did not fill\n", stderr);
        return -1;
    }
    return fd;
}

void on_alarm(int) {}

// The keeper's close of a passed lingering socket is meant to be its last, and to wait. When the
// keeper's came first, as it may on a loaded machine, this one is the last: it is cut short by an
// alarm rather than wait the 30 s itself.
void close_unwaited(int fd)
{
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: the signal ends the close's wait
    (void)sigaction(SIGALRM, &action, nullptr);
    itimerval soon{};
    soon.it_value.tv_usec = 200000;
    (void)setitimer(ITIMER_REAL, &soon, nullptr);
    close(fd);
    const itimerval off{};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
}

int pass_lingering(const std::string &kind, long count)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, static_cast<int>(count) + 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        perror("keeper_peer: listen");
        return 1;
    }
    keeper_request listing;
    listing.kind = request_kind::listing;
    const std::string bytes = encode_request(listing);
    std::vector<int> held;
    long passed = 0;
    for (long i = 0; i < count; ++i) {
        const int tcp = lingering_socket(address);
        if (tcp < 0)
            return 1;
        const int fd = connected();
        held.push_back(fd);
        bool sent = false;
        if (kind == "proof") {
            sent = send_passing(fd, bytes.data(), bytes.size(), &tcp, 1) == static_cast<ssize_t>(bytes.size());
        } else if (kind == "extra") {
            const int both[2] = {socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER), tcp};
            sent = send_two(fd, bytes, both);
            close(both[0]);
        } else {
            // All but the last byte with the proof, the last with the TCP socket.
            const std::string most = bytes.substr(0, bytes.size() - 1);
            const int proof = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
            sent = proof >= 0 &&
                   send_passing(fd, most.data(), most.size(), &proof, 1) == static_cast<ssize_t>(most.size()) &&
                   send_passing(fd, bytes.data() + most.size(), 1, &tcp, 1) == 1;
            close(proof);
        }
        close_unwaited(tcp);
        // A connection past the caller's places may be closed before it took what was sent.
        passed += sent ? 1 : 0;
    }
    if (passed == 0) {
        (void)fputs("keeper_peer: none passed\n", stderr);
        return 1;
    }
    (void)puts("passed");
    (void)fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

int malformed(const std::string &kind)
{
    keeper_request r;
    r.kind = kind == "access-body"    ? request_kind::access
             : kind == "entries-body" ? request_kind::entries
                                      : request_kind::listing;
    std::string bytes = encode_request(r);
    if (kind == "wrong-magic")
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
    else if (kind == "wrong-version")
        bytes[4] = static_cast<char>(bytes[4] + 1);
    else if (kind == "half")
        bytes.resize(bytes.size() / 2);
    else if (kind != "two-proofs") {
        bytes[8] = 1; // the length of the body that follows
        bytes += 'x';
    }
    const int fd = connected();
    if (kind == "two-proofs" ? !send_two_proofs(fd, bytes) : !send_request(fd, bytes))
        return 1;
    if (kind == "half")
        shutdown(fd, SHUT_WR);
    const auto begin = std::chrono::steady_clock::now();
    keeper_answer a;
    const bool answered = read_answer(fd, a);
    const auto took = std::chrono::steady_clock::now() - begin;
    close(fd);
    if (answered)
        (void)printf("answered %d\n", a.error);
    else if (took < std::chrono::seconds(1))
        (void)puts("cut");
    else
        (void)printf("cut after %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return 0;
}

int squat(const std::string &mode)
{
    const bool lie = mode == "lie";
    const bool full = mode == "full";
    const bool mute = mode == "mute";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    const socklen_t size = keeper_address(address);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || listen(fd, full ? 0 : 16) != 0) {
        perror("keeper_peer: bind");
        return 1;
    }
    const int own = full ? connected() : -1;
    (void)own;
    (void)puts("bound");
    (void)fflush(stdout);
    std::vector<int> held;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || full)
            continue;
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0)
            continue;
        if (mute) {
            held.push_back(client);
            continue;
        }
        char buffer[65536];
        (void)recv(client, buffer, sizeof buffer, 0);
        if (!lie && mode != "bad-entries") {
            close(client);
            continue;
        }
        const std::string forged = lie ? encode_answer(keeper_answer{0, "forged\n", {}})
                                       : encode_answer(keeper_answer{0, {}, {{99, 0x01020304, 80, 0x05060708, 0}}});
        (void)send(client, forged.data(), forged.size(), MSG_NOSIGNAL);
        close(client);
    }
    return 0;
}

int flood(long seconds)
{
    sockaddr_un address{};
    const socklen_t size = keeper_address(address);
    (void)puts("flooding");
    (void)fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (long i = 0; i < 100000000L && std::chrono::steady_clock::now() < end; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 1;
        (void)connect(fd, reinterpret_cast<const sockaddr *>(&address), size);
        close(fd);
    }
    return 0;
}

int hold(long count)
{
    std::vector<int> held;
    sockaddr_un address{};
    const socklen_t size = keeper_address(address);
    for (long i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        (void)connect(fd, reinterpret_cast<const sockaddr *>(&address), size);
        held.push_back(fd);
    }
    (void)puts("holding");
    (void)fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "requests" && argc == 3)
        return requests(strtol(argv[2], nullptr, 10));
    if (what == "add" && argc == 3)
        return change_table(opt_add, static_cast<int>(strtol(argv[2], nullptr, 10)));
    if (what == "change" && argc == 4)
        return change_table(static_cast<int>(strtol(argv[2], nullptr, 10)),
                            static_cast<int>(strtol(argv[3], nullptr, 10)));
    if (what == "replace" && argc == 6)
        return replace_table(
            static_cast<int>(strtol(argv[2], nullptr, 10)), static_cast<int>(strtol(argv[3], nullptr, 10)),
            static_cast<int>(strtol(argv[4], nullptr, 10)), static_cast<std::uint32_t>(strtoul(argv[5], nullptr, 10)));
    if (what == "malformed" && argc == 3)
        return malformed(argv[2]);
    if (what == "squat" && argc == 3)
        return squat(argv[2]);
    if (what == "linger" && argc == 4)
        return pass_lingering(argv[2], strtol(argv[3], nullptr, 10));
    if (what == "flood" && argc == 3)
        return flood(strtol(argv[2], nullptr, 10));
    if (what == "hold" && argc == 3)
        return hold(strtol(argv[2], nullptr, 10));
    if (argc == 2 && (what == "garbage" || what == "oversized" || what == "silent" || what == "unread"))
        return bad_client(what);
    (void)fputs(
        "usage: keeper_peer garbage|oversized|silent|unread | requests N | add PROTOCOL | change OPTION PROTOCOL |\n"
        "       replace PROTOCOL LPORT RPORT RADDR |\n"
        "       malformed KIND | squat mute|lie|full|close|bad-entries | linger proof|extra|later N | flood SECONDS | "
        "hold N\n",
        stderr);
    return 2;
}
