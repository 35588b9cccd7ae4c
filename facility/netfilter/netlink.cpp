// SPDX-License-Identifier: GPL-2.0-or-later
// The process's one nfnetlink socket: requests with their answers, and batches with their acks.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "netlink.hpp"

namespace dravelune {
namespace {

// A batch of a full table's replacement is some megabytes; the kernel refuses a message larger
// than the socket's send buffer.
constexpr int wanted_buffer = 64 << 20;
constexpr std::uint32_t batch_page = 256U << 10U;
constexpr std::uint32_t batch_overrun = 128U << 10U;

mnl_socket *nl = nullptr;
std::uint32_t sequence = 0;
// A query that a signal's EINTR ended left the rest of its answer on the socket, to be read away
// before the next request.
bool answer_left = false;

// As large as allowed: CAP_NET_ADMIN over the host passes the system's limits, anyone else gets
// up to them.
void enlarge(int fd, int forced, int plain)
{
    const int size = wanted_buffer;
    if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

// The socket, opened on first use: nullptr with errno set when it cannot be.
mnl_socket *nl_socket()
{
    if (nl != nullptr)
        return nl;
    mnl_socket *s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (s == nullptr)
        return nullptr;
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(s);
        errno = error;
        return nullptr;
    }
    const int fd = mnl_socket_get_fd(s);
    const int on = 1;
    // Acks carry only the header of the message they answer, so that many fit the buffer.
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    enlarge(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    enlarge(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    nl = s;
    return nl;
}

int error_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

int read_generation(const nlmsghdr *answer, void *data)
{
    nftnl_gen *gen = nftnl_gen_alloc();
    if (gen == nullptr) {
        errno = ENOMEM;
        return MNL_CB_ERROR;
    }
    const bool parsed = nftnl_gen_nlmsg_parse(answer, gen) == 0;
    if (parsed)
        *static_cast<std::uint32_t *>(data) = nftnl_gen_get_u32(gen, NFTNL_GEN_ID);
    nftnl_gen_free(gen);
    if (!parsed) {
        errno = EIO;
        return MNL_CB_ERROR;
    }
    return MNL_CB_OK;
}

// Reads every answer that is waiting: the first refusal's errno, or 0.
int read_acks(mnl_socket *s)
{
    // On the stack: the batch has been sent, and no allocation that fails may make a commit look
    // refused. No larger than what a query reads a dump into: the kernel makes its dump messages as
    // large as the largest read the socket has seen.
    alignas(nlmsghdr) char buffer[16384];
    const unsigned int port = mnl_socket_get_portid(s);
    int first = 0;
    for (;;) {
        pollfd p{mnl_socket_get_fd(s), POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready < 0 && first == 0 ? errno : first;
        const ssize_t got = mnl_socket_recvfrom(s, buffer, sizeof buffer);
        if (got < 0) {
            // The batch has been sent: its acks are read whatever interrupts, for the answer to say
            // whether it committed.
            if (errno == EINTR)
                continue;
            return first != 0 ? first : errno;
        }
        errno = 0;
        if (mnl_cb_run(buffer, static_cast<std::size_t>(got), 0, port, nullptr, nullptr) < 0 && first == 0)
            first = error_or(EIO);
    }
}

// libmnl leaves the padding of an attribute as it finds it, so every page of a batch is zeroed
// when it begins: libnftnl begins one with a copy of the message that overran the last, so a page
// is new when what the batch holds in its current page shrinks.
void zero_fresh_page(batch &b)
{
    const std::uint32_t used = nftnl_batch_buffer_len(b.messages);
    if (used == 0 || used < b.used)
        memset(nftnl_batch_buffer(b.messages), 0, batch_page + batch_overrun - used);
    b.used = used;
}

// Reads away whatever waits on the socket.
void drain(mnl_socket *s)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (int i = 0; i < 1024; ++i) {
        pollfd p{mnl_socket_get_fd(s), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || mnl_socket_recvfrom(s, buffer.data(), buffer.size()) < 0)
            return;
    }
}

} // namespace

int netlink_port(std::uint32_t &port)
{
    mnl_socket *s = nl_socket();
    if (s == nullptr)
        return error_or(EIO);
    port = mnl_socket_get_portid(s);
    return 0;
}

int netlink_fd()
{
    mnl_socket *s = nl_socket();
    return s == nullptr ? -1 : mnl_socket_get_fd(s);
}

int netlink_adopt_fd(int fd)
{
    if (nl != nullptr && mnl_socket_get_fd(nl) == fd)
        return 0;
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
        return error_or(EBADF);
    size = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0)
        return error_or(EBADF);
    if (domain != AF_NETLINK || protocol != NETLINK_NETFILTER)
        return EINVAL;
    errno = 0;
    mnl_socket *s = mnl_socket_fdopen(fd);
    if (s == nullptr)
        return error_or(EBADF);
    drain(s);
    if (nl != nullptr)
        mnl_socket_close(nl);
    nl = s;
    answer_left = false;
    return 0;
}

int netlink_request(request &r, std::uint16_t type, std::uint16_t flags)
{
    r.buffer.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    r.header = nftnl_nlmsg_build_hdr(r.buffer.data(), type, NFPROTO_IPV4, flags, ++sequence);
    return 0;
}

int netlink_query(const request &r, answer_callback callback, void *data)
{
    mnl_socket *s = nl_socket();
    if (s == nullptr)
        return error_or(EIO);
    if (answer_left) {
        drain(s);
        answer_left = false;
    }
    if (mnl_socket_sendto(s, r.header, r.header->nlmsg_len) < 0)
        return error_or(EIO);
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    answer_reading reading;
    reading.socket = s;
    reading.sequence = r.header->nlmsg_seq;
    reading.callback = callback;
    reading.data = data;
    reading.buffer = buffer.data();
    reading.size = buffer.size();
    reading.ignore_interruption = r.ignore_interruption;
    // A signal's EINTR is the caller's: the request is neither resumed nor read again. (Draining
    // after the kernel's own EINTR finds nothing waiting.)
    reading.signal_ends = true;
    const int error = receive_answers(reading);
    answer_left = error == EINTR;
    return error;
}

int netlink_generation(std::uint32_t &generation)
{
    request r;
    if (const int error = netlink_request(r, NFT_MSG_GETGEN, NLM_F_ACK))
        return error;
    return netlink_query(r, read_generation, &generation);
}

int batch_open(batch &b, std::uint32_t generation, bool checked)
{
    b.messages = nftnl_batch_alloc(batch_page, batch_overrun);
    if (b.messages == nullptr)
        return ENOMEM;
    b.used = 0;
    zero_fresh_page(b);
    const std::uint32_t seq = ++sequence;
    nlmsghdr *begin = nftnl_batch_begin(static_cast<char *>(nftnl_batch_buffer(b.messages)), seq);
    if (checked)
        mnl_attr_put_u32(begin, NFNL_BATCH_GENID, htonl(generation));
    if (!batch_next(b)) {
        batch_discard(b);
        return ENOMEM;
    }
    return 0;
}

nlmsghdr *batch_message(batch &b, std::uint16_t type, std::uint16_t flags)
{
    const std::uint32_t seq = ++sequence;
    return nftnl_nlmsg_build_hdr(static_cast<char *>(nftnl_batch_buffer(b.messages)), type, NFPROTO_IPV4,
                                 flags | NLM_F_ACK, seq);
}

bool batch_next(batch &b)
{
    if (nftnl_batch_update(b.messages) != 0)
        return false;
    zero_fresh_page(b);
    return true;
}

int batch_commit(batch &b)
{
    const std::uint32_t seq = ++sequence;
    nftnl_batch_end(static_cast<char *>(nftnl_batch_buffer(b.messages)), seq);
    if (nftnl_batch_update(b.messages) < 0) {
        batch_discard(b);
        return ENOMEM;
    }
    const int pieces = nftnl_batch_iovec_len(b.messages);
    std::vector<iovec> iov(static_cast<std::size_t>(pieces));
    nftnl_batch_iovec(b.messages, iov.data(), static_cast<std::uint32_t>(pieces));
    mnl_socket *s = nl_socket();
    if (s == nullptr) {
        const int error = error_or(EIO);
        batch_discard(b);
        return error;
    }
    if (answer_left) {
        drain(s);
        answer_left = false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = iov.data();
    message.msg_iovlen = iov.size();
    // A signal's EINTR here sent nothing: it is the caller's answer, the change not made.
    const ssize_t sent = sendmsg(mnl_socket_get_fd(s), &message, 0);
    const int error = sent < 0 ? error_or(EIO) : read_acks(s);
    batch_discard(b);
    return error;
}

void batch_discard(batch &b)
{
    if (b.messages != nullptr)
        nftnl_batch_free(b.messages);
    b.messages = nullptr;
}

} // namespace dravelune
