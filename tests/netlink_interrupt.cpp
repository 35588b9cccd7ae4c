// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded: an interruption of the process's next netfilter netlink read, once the file
// that NETLINK_INTERRUPT_ARMED names exists, which the aid then removes. NETLINK_INTERRUPT=cut makes
// that read fail with EINTR before it takes anything, the answer left waiting, as a signal's
// handler would; NETLINK_INTERRUPT=dump flags the first part of an element dump read then with
// NLM_F_DUMP_INTR, as the kernel flags a dump that a commit interrupted, and NETLINK_INTERRUPT=flows
// the first part of a conntrack dump, as the kernel flags one that a change of its table interrupted.
// NETLINK_INTERRUPT=torn hides, unflagged, the first part of the dump of the map "exact": a read torn
// by a batch that aborted, which moves no generation.
#include <dlfcn.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using recvmsg_call = ssize_t (*)(int, msghdr *, int);

bool netfilter_socket(int fd)
{
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK)
        return false;
    size = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_NETFILTER;
}

bool armed()
{
    const char *mark = getenv("NETLINK_INTERRUPT_ARMED");
    return mark != nullptr && access(mark, F_OK) == 0;
}

void disarm()
{
    (void)unlink(getenv("NETLINK_INTERRUPT_ARMED"));
}

// Whether this element dump part is of the set of this name.
bool of_set(const nlmsghdr *m, const char *name)
{
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (m->nlmsg_len < start)
        return false;
    const char *at = reinterpret_cast<const char *>(m) + start;
    std::size_t left = m->nlmsg_len - start;
    while (left >= sizeof(nlattr)) {
        const auto *a = reinterpret_cast<const nlattr *>(at);
        if (a->nla_len < sizeof(nlattr) || a->nla_len > left)
            return false;
        if ((a->nla_type & NLA_TYPE_MASK) == NFTA_SET_ELEM_LIST_SET) {
            const std::size_t length = a->nla_len - NLA_HDRLEN;
            return strlen(name) + 1 == length && memcmp(at + NLA_HDRLEN, name, length) == 0;
        }
        const std::size_t step = NLA_ALIGN(a->nla_len);
        if (step >= left)
            return false;
        at += step;
        left -= step;
    }
    return false;
}

bool mode(const char *name)
{
    const char *how = getenv("NETLINK_INTERRUPT");
    return how != nullptr && strcmp(how, name) == 0;
}

// Whether the answer waiting is one to a query rather than the acks of a batch.
bool query_answer_waits(int fd, recvmsg_call real)
{
    nlmsghdr first{};
    iovec piece{&first, sizeof first};
    msghdr peek{};
    peek.msg_iov = &piece;
    peek.msg_iovlen = 1;
    const ssize_t got = real(fd, &peek, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    return got >= static_cast<ssize_t>(sizeof first) && first.nlmsg_type != NLMSG_ERROR &&
           first.nlmsg_type != NLMSG_DONE;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    static const auto real = reinterpret_cast<recvmsg_call>(dlsym(RTLD_NEXT, "recvmsg"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!armed() || !netfilter_socket(fd))
        return real(fd, message, flags);
    if (mode("cut") && query_answer_waits(fd, real)) {
        disarm();
        errno = EINTR;
        return -1;
    }
    const ssize_t got = real(fd, message, flags);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) && message->msg_iovlen > 0) {
        auto *m = static_cast<nlmsghdr *>(message->msg_iov[0].iov_base);
        const auto element = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM);
        const auto flow = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW);
        const std::uint16_t flagged = mode("dump") ? element : mode("flows") ? flow : 0;
        if (mode("torn") && (m->nlmsg_flags & NLM_F_MULTI) != 0 && m->nlmsg_type == element && of_set(m, "exact")) {
            m->nlmsg_type = NLMSG_NOOP;
            disarm();
        }
        if ((m->nlmsg_flags & NLM_F_MULTI) != 0 && flagged != 0 && m->nlmsg_type == flagged) {
            m->nlmsg_flags |= NLM_F_DUMP_INTR;
            disarm();
        }
    }
    return got;
}
