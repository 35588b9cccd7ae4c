// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded: an interruption of the process's next netfilter netlink read, once the file
// that NETLINK_INTERRUPT_ARMED names exists, which the aid then removes. NETLINK_INTERRUPT=cut makes
// that read fail with EINTR before it takes anything, the answer left waiting, as a signal's
// handler would; NETLINK_INTERRUPT=dump flags the first part of an element dump read then with
// NLM_F_DUMP_INTR, as the kernel flags a dump that a commit interrupted, and NETLINK_INTERRUPT=flows
// the first part of a conntrack dump, as the kernel flags one that a change of its table interrupted.
// NETLINK_INTERRUPT=torn hides, unflagged, the first part of the dump of the map "exact": a read torn
// by a batch that aborted, which moves no generation. NETLINK_INTERRUPT=lost flags the first part of
// the element dumps read then, and hides from every one of them, until the next read of the ruleset's
// generation, each element whose key holds the address NETLINK_INTERRUPT_LOST: a read that lost one
// entry whole, its sets agreeing, so that only the flag tells.
#include <dlfcn.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <arpa/inet.h>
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

// The attribute of this type among those in [at, at + length), or none.
const nlattr *attribute(const char *at, std::size_t length, std::uint16_t type)
{
    while (length >= sizeof(nlattr)) {
        const auto *a = reinterpret_cast<const nlattr *>(at);
        if (a->nla_len < sizeof(nlattr) || a->nla_len > length)
            return nullptr;
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
        const std::size_t step = NLA_ALIGN(a->nla_len);
        if (step >= length)
            return nullptr;
        at += step;
        length -= step;
    }
    return nullptr;
}

const char *payload(const nlattr *a)
{
    return reinterpret_cast<const char *>(a) + NLA_HDRLEN;
}

// Whether the element's key holds the address, in one of its 32-bit fields.
bool holds(const nlattr *element, const in_addr &address)
{
    const nlattr *key = attribute(payload(element), element->nla_len - NLA_HDRLEN, NFTA_SET_ELEM_KEY);
    const nlattr *value =
        key == nullptr ? nullptr : attribute(payload(key), key->nla_len - NLA_HDRLEN, NFTA_DATA_VALUE);
    if (value == nullptr)
        return false;
    for (std::size_t at = 0; at + sizeof address + NLA_HDRLEN <= value->nla_len; at += 4) {
        if (memcmp(payload(value) + at, &address, sizeof address) == 0)
            return true;
    }
    return false;
}

// Removes the elements whose key holds the address from this element dump part, which ends the
// `*end` bytes that were read; moves what follows it and `*end` back by as much.
void hide(nlmsghdr *m, char *buffer, std::size_t *end, const in_addr &address)
{
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (m->nlmsg_len < start)
        return;
    char *base = reinterpret_cast<char *>(m);
    auto *list = const_cast<nlattr *>(attribute(base + start, m->nlmsg_len - start, NFTA_SET_ELEM_LIST_ELEMENTS));
    if (list == nullptr)
        return;
    char *at = reinterpret_cast<char *>(list) + NLA_HDRLEN;
    while (at + sizeof(nlattr) <= reinterpret_cast<char *>(list) + list->nla_len) {
        const auto *element = reinterpret_cast<const nlattr *>(at);
        const std::size_t step = NLA_ALIGN(element->nla_len);
        if (element->nla_len < sizeof(nlattr) || at + step > reinterpret_cast<char *>(list) + NLA_ALIGN(list->nla_len))
            return;
        if (!holds(element, address)) {
            at += step;
            continue;
        }
        char *const last = buffer + *end;
        memmove(at, at + step, static_cast<std::size_t>(last - (at + step)));
        *end -= step;
        list->nla_len = static_cast<std::uint16_t>(list->nla_len - step);
        m->nlmsg_len -= static_cast<std::uint32_t>(step);
    }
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

const auto element_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM);

// The lost entry's elements hidden from the element dumps' parts read, the first of them flagged;
// once a generation is read after them, the aid disarms. The length left.
ssize_t lose(char *buffer, std::size_t length, const in_addr &address)
{
    static bool touched = false;
    const auto generation = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN);
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= length) {
        auto *m = reinterpret_cast<nlmsghdr *>(buffer + at);
        if (m->nlmsg_len < sizeof(nlmsghdr) || at + m->nlmsg_len > length)
            break;
        if (m->nlmsg_type == generation && touched) {
            touched = false;
            disarm();
            break;
        }
        if ((m->nlmsg_flags & NLM_F_MULTI) != 0 && m->nlmsg_type == element_type) {
            if (!touched)
                m->nlmsg_flags |= NLM_F_DUMP_INTR;
            touched = true;
            hide(m, buffer, &length, address);
        }
        at += NLMSG_ALIGN(m->nlmsg_len);
    }
    return static_cast<ssize_t>(length);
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
    ssize_t got = real(fd, message, flags);
    in_addr lost{};
    if (mode("lost") && got > 0 && message->msg_iovlen > 0 &&
        inet_pton(AF_INET, getenv("NETLINK_INTERRUPT_LOST") == nullptr ? "" : getenv("NETLINK_INTERRUPT_LOST"),
                  &lost) == 1)
        got = lose(static_cast<char *>(message->msg_iov[0].iov_base), static_cast<std::size_t>(got), lost);
    else if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) && message->msg_iovlen > 0) {
        auto *m = static_cast<nlmsghdr *>(message->msg_iov[0].iov_base);
        const auto flow = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW);
        const std::uint16_t flagged = mode("dump") ? element_type : mode("flows") ? flow : 0;
        if (mode("torn") && (m->nlmsg_flags & NLM_F_MULTI) != 0 && m->nlmsg_type == element_type &&
            of_set(m, "exact")) {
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
