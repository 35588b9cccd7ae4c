// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded into the tool: in the first netfilter batch it sends, the first message larger
// than MIN bytes (REFUSE_LARGE_MESSAGE=MIN) is given a message type that nf_tables does not know,
// so that the kernel refuses that message, and only it, with EINVAL, its ack echoing it whole unless
// the socket caps its acks.
#include <dlfcn.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using sendmsg_call = ssize_t (*)(int, const msghdr *, int);

bool done = false;

// The first message of at least `least` bytes among those of the batch, or nullptr.
nlmsghdr *large_message(const msghdr *message, std::uint32_t least)
{
    if (message->msg_iovlen == 0 || message->msg_iov[0].iov_len < sizeof(nlmsghdr) ||
        static_cast<const nlmsghdr *>(message->msg_iov[0].iov_base)->nlmsg_type != NFNL_MSG_BATCH_BEGIN)
        return nullptr;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i) {
        int left = static_cast<int>(message->msg_iov[i].iov_len);
        for (auto *m = static_cast<nlmsghdr *>(message->msg_iov[i].iov_base); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_len >= least && (m->nlmsg_type >> 8) == NFNL_SUBSYS_NFTABLES)
                return m;
        }
    }
    return nullptr;
}

} // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    static const auto real = reinterpret_cast<sendmsg_call>(dlsym(RTLD_NEXT, "sendmsg"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const char *least = getenv("REFUSE_LARGE_MESSAGE");
    if (!done && message != nullptr && least != nullptr) {
        if (nlmsghdr *m = large_message(message, static_cast<std::uint32_t>(strtoul(least, nullptr, 10)))) {
            done = true;
            m->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | 0xffU);
        }
    }
    return real(fd, message, flags);
}
