// SPDX-License-Identifier: GPL-2.0-or-later
// hand_over NAME=KIND... -- PROGRAM ARGS: runs the program with descriptors handed over as a service
// manager hands them (sd_listen_fds(3)): from descriptor 3 on, one of each KIND in the order given,
// named NAME. KIND is listener (a listening AF_UNIX stream socket bound to @velkornd), stream (one
// that does not listen) or netfilter (a NETLINK_NETFILTER socket).
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int made(const std::string &kind)
{
    if (kind == "netfilter")
        return socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || kind == "stream")
        return fd;
    if (kind != "listener")
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char name[] = "velkornd";
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || listen(fd, 16) != 0)
        return -1;
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    std::string names;
    int count = 0;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string named = argv[at];
        const std::size_t equals = named.find('=');
        const int fd = equals == std::string::npos ? -1 : made(named.substr(equals + 1));
        // Every descriptor is placed at 3 + its rank; the sockets made are above those places.
        if (fd < 0 || dup2(fd, 3 + count) < 0) {
            (void)std::fprintf(stderr, "hand_over: cannot make %s\n", argv[at]);
            return 2;
        }
        if (fd != 3 + count)
            close(fd);
        names += (names.empty() ? "" : ":") + named.substr(0, equals);
        ++count;
    }
    if (at + 1 >= argc) {
        (void)std::fprintf(stderr, "usage: hand_over NAME=KIND... -- PROGRAM ARGS\n");
        return 2;
    }
    // The program keeps this pid: exec changes nothing of it.
    if (setenv("LISTEN_FDS", std::to_string(count).c_str(), 1) != 0 ||
        setenv("LISTEN_FDNAMES", names.c_str(), 1) != 0 ||
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1) != 0)
        return 2;
    execvp(argv[at + 1], argv + at + 1);
    (void)std::fprintf(stderr, "hand_over: cannot run %s: %s\n", argv[at + 1], std::strerror(errno));
    return 127;
}
