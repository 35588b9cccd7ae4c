// SPDX-License-Identifier: GPL-2.0-or-later
// A caller that changes who it is after it connected to the keeper:
//   keeper_caller add|clear PROGRAM [ARGS...]
// opens a netfilter netlink socket and connects to the keeper as whoever runs it, then forks: the
// parent execs PROGRAM (a setuid or file-capability program that waits), and the child, once the
// exec is done, sends the request on the inherited connection with that socket as its proof and
// prints the answer's errno, or "none" when no answer came within 10 s.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "passing.hpp"
#include "protocol.hpp"

namespace {

using namespace dravelune;

int connected()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0)
        return -1;
    return fd;
}

// The answer's errno as text, or "none".
std::string answer_of(int fd)
{
    std::string in;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, static_cast<std::size_t>(n));
        keeper_answer a;
        const auto whole = message_size(in.data(), in.size(), max_answer);
        if (whole > 0 && in.size() >= static_cast<std::size_t>(whole) &&
            decode_answer(in.data(), static_cast<std::size_t>(whole), a))
            return std::to_string(a.error);
    }
    return "none";
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 2 ? argv[1] : "";
    if (what != "add" && what != "clear") {
        (void)fputs("usage: keeper_caller add|clear PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    keeper_request r;
    r.kind = request_kind::change;
    r.capacity = max_capacity;
    r.c = what == "add" ? change{opt_add, {6, 0x0a010101, 22, 0x0a424242, 22}} : change{opt_clear, {-1, 0, 0, 0, 0}};
    const int proof = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    const int fd = connected();
    if (proof < 0 || fd < 0) {
        perror("keeper_caller");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child > 0) {
        execv(argv[2], argv + 2);
        perror("keeper_caller: exec");
        return 1;
    }
    // The parent's exec is done well within this; the request then comes from a process that has
    // the program's privileges.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string bytes = encode_request(r);
    (void)puts(send_passing(fd, bytes.data(), bytes.size(), &proof, 1) == static_cast<ssize_t>(bytes.size())
                   ? answer_of(fd).c_str()
                   : "unsent");
    return 0;
}
