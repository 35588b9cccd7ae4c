// SPDX-License-Identifier: GPL-2.0-or-later
// The descriptors handed over under sd_listen_fds(3)'s protocol, taken by name and not by position,
// and refused at the start when one is not what its name says: a wrong descriptor adopted would fail
// later, at a request, far from its cause.
#include "handed.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool_options.hpp"

namespace dravelune {
namespace {

int socket_option(int fd, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

bool is_listener(int fd)
{
    return socket_option(fd, SO_DOMAIN) == AF_UNIX && socket_option(fd, SO_TYPE) == SOCK_STREAM &&
           socket_option(fd, SO_ACCEPTCONN) == 1;
}

bool is_netfilter_netlink(int fd)
{
    return socket_option(fd, SO_DOMAIN) == AF_NETLINK && socket_option(fd, SO_PROTOCOL) == NETLINK_NETFILTER;
}

// The serving loop accepts until the queue is empty, and the keeper runs nothing.
bool make_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The reason a descriptor of this name is refused, or empty when it is taken into h.
std::string take_one(int fd, const std::string &name, handed_over &h)
{
    if (name == listener_name) {
        if (h.listener >= 0)
            return "two listeners handed over";
        if (!is_listener(fd))
            return "the descriptor named " + shown(name) + " is no listening stream socket of AF_UNIX";
        if (!make_nonblocking(fd))
            return "cannot make the listener non-blocking: " + std::string(strerror(errno));
        h.listener = fd;
        return "";
    }
    if (name == netlink_name) {
        if (h.netlink >= 0)
            return "two netlink sockets handed over";
        if (!is_netfilter_netlink(fd))
            return "the descriptor named " + shown(name) + " is no netfilter netlink socket";
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        h.netlink = fd;
        return "";
    }
    return "a descriptor named " + shown(name) + " handed over, neither " + listener_name + " nor " + netlink_name;
}

} // namespace

int take_handed(handed_over &h, std::string &problem)
{
    char **names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    if (count < 0) {
        problem = std::string("cannot take the descriptors handed over: ") + strerror(-count);
        return 1;
    }
    for (int i = 0; i < count && problem.empty(); ++i)
        problem = take_one(SD_LISTEN_FDS_START + i, names != nullptr ? names[i] : "unknown", h);
    if (!problem.empty()) {
        for (int i = 0; i < count; ++i)
            (void)close(SD_LISTEN_FDS_START + i);
        h = handed_over{};
    }
    // libsystemd hands the names over in memory from malloc, a NULL-terminated list.
    if (names != nullptr) {
        for (int i = 0; i < count; ++i)
            free(names[i]); // NOLINT(cppcoreguidelines-no-malloc)
        free(names);        // NOLINT(cppcoreguidelines-no-malloc)
    }
    return problem.empty() ? 0 : 1;
}

} // namespace dravelune
