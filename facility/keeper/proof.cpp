// SPDX-License-Identifier: GPL-2.0-or-later
// The caller shares the socket it passed: it may read the kernel's answer away, queue answers of
// its own requests or connect the socket to a port of its own. So only a message from the kernel
// (port 0) with our sequence number, drawn at random, counts.
#include "proof.hpp"

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dravelune {
namespace {

// SO_NETNS_COOKIE, Linux 5.14, which the C library's headers may not name.
constexpr int netns_cookie_option = 71;
// What one look at the socket reads at most, so that a caller that floods its own socket with
// answers cannot hold the keeper.
constexpr int most_read = 16;

std::uint64_t netns_cookie(int fd)
{
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    return getsockopt(fd, SOL_SOCKET, netns_cookie_option, &cookie, &size) == 0 && size == sizeof cookie ? cookie : 0;
}

std::uint64_t our_netns_cookie()
{
    static const std::uint64_t cookie = [] {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::uint64_t c = fd < 0 ? 0 : netns_cookie(fd);
        if (fd >= 0)
            (void)close(fd);
        return c;
    }();
    return cookie;
}

int option_of(int fd, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && size == sizeof value ? value : -1;
}

} // namespace

int start_proof(int fd, std::uint32_t &seq)
{
    const std::uint64_t ours = our_netns_cookie();
    if (option_of(fd, SO_DOMAIN) != AF_NETLINK || option_of(fd, SO_PROTOCOL) != NETLINK_NETFILTER || ours == 0 ||
        netns_cookie(fd) != ours)
        return EPERM;
    if (getrandom(&seq, sizeof seq, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seq))
        return EPERM;
    alignas(nlmsghdr) char buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg))] = {};
    nlmsghdr *request = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETGEN, AF_UNSPEC, 0, seq);
    // No address: a message sent with one is marked so (NETLINK_SKB_DST), and the kernel then checks
    // only the sender's capability, ours, not that of the socket's opener. Sent to wherever the
    // caller connect()ed the socket, it reaches the kernel or nobody who can answer from port 0.
    const ssize_t sent = send(fd, request, request->nlmsg_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request->nlmsg_len))
        return sent < 0 ? errno : EPERM;
    return 0;
}

int read_proof(int fd, std::uint32_t seq)
{
    constexpr std::uint16_t generation = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN;
    alignas(nlmsghdr) char buffer[8192];
    for (int i = 0; i < most_read; ++i) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n < 0)
            return errno == EINTR ? EAGAIN : errno == EAGAIN ? EAGAIN : errno;
        // Another process's message, or one cut short, says nothing of ours.
        if (from_size != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0 ||
            static_cast<std::size_t>(n) > sizeof buffer)
            continue;
        int left = static_cast<int>(n);
        for (const auto *m = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != seq)
                continue;
            return m->nlmsg_type == generation ? 0 : EPERM;
        }
    }
    return EAGAIN;
}

} // namespace dravelune
