// SPDX-License-Identifier: GPL-2.0-or-later
// SCM_RIGHTS both ways. The receiving end takes every descriptor a message carries into its own
// table at once (the kernel installs them all), so that none is left open unseen.
#include "passing.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace dravelune {
namespace {

// Room for as many descriptors as one message carries (the kernel's SCM_MAX_FD): those that did not
// fit would be dropped by the kernel inside recvmsg, a last close of the keeper's own that may block.
constexpr std::size_t most_seen = 253;

} // namespace

ssize_t send_passing(int fd, const char *data, std::size_t size, const int *passed, std::size_t count)
{
    if (count == 0 || count > most_seen) {
        errno = EINVAL;
        return -1;
    }
    iovec bytes{const_cast<char *>(data), size}; // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most_seen)] = {};
    msghdr m{};
    m.msg_iov = &bytes;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(c), passed, sizeof(int) * count);
    return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t receive_passed(int fd, char *data, std::size_t size, std::vector<int> &passed)
{
    iovec bytes{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most_seen)] = {};
    msghdr m{};
    m.msg_iov = &bytes;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    passed.reserve(passed.size() + most_seen); // so that no descriptor that came is lost to a throw
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    bool malformed = (m.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            malformed = true;
            continue;
        }
        const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < fds; ++i) {
            int got = -1;
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            passed.push_back(got);
        }
    }
    if (malformed) {
        errno = EBADMSG;
        return -1;
    }
    return n;
}

} // namespace dravelune
