// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded into the tool: just before the first netfilter batch goes to the kernel,
// another program creates `table ip dravelune` with the comment "firewall", through a netlink socket
// of its own, so that the batch meets a table that came between its read and its commit. With
// COMES_FIRST_TABLE set, it creates a table of that name without a comment instead, just before the
// first batch that carries the generation it was read under: another program's commit that the
// kernel tells the batch came after its read.
#include <dlfcn.h>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/common.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using sendmsg_call = ssize_t (*)(int, const msghdr *, int);

bool done = false;

bool is_batch(int fd, const msghdr *message)
{
    sockaddr_nl own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) != 0 || own.nl_family != AF_NETLINK)
        return false;
    if (message->msg_iovlen == 0 || message->msg_iov[0].iov_len < sizeof(nlmsghdr))
        return false;
    return static_cast<const nlmsghdr *>(message->msg_iov[0].iov_base)->nlmsg_type == NFNL_MSG_BATCH_BEGIN;
}

int on_attribute(const nlattr *a, void *data)
{
    if (mnl_attr_get_type(a) == NFNL_BATCH_GENID)
        *static_cast<bool *>(data) = true;
    return MNL_CB_OK;
}

// Whether the batch's begin carries a generation for the kernel to check.
bool checks_generation(const msghdr *message)
{
    const auto *begin = static_cast<const nlmsghdr *>(message->msg_iov[0].iov_base);
    if (begin->nlmsg_len > message->msg_iov[0].iov_len || begin->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg))
        return false;
    bool found = false;
    (void)mnl_attr_parse(begin, sizeof(nfgenmsg), on_attribute, &found);
    return found;
}

void create_table(const char *name)
{
    mnl_socket *s = mnl_socket_open(NETLINK_NETFILTER);
    if (s == nullptr || mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) != 0) {
        if (s != nullptr)
            mnl_socket_close(s);
        return;
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    mnl_nlmsg_batch *b = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
    std::uint32_t seq = 1;
    nftnl_batch_begin(static_cast<char *>(mnl_nlmsg_batch_current(b)), seq++);
    mnl_nlmsg_batch_next(b);
    nftnl_table *t = nftnl_table_alloc();
    nftnl_udata_buf *comment = nftnl_udata_buf_alloc(64);
    if (t != nullptr && comment != nullptr && nftnl_udata_put_strz(comment, NFTNL_UDATA_TABLE_COMMENT, "firewall")) {
        nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
        nftnl_table_set_str(t, NFTNL_TABLE_NAME, name != nullptr ? name : "dravelune");
        if (name == nullptr)
            nftnl_table_set_data(t, NFTNL_TABLE_USERDATA, nftnl_udata_buf_data(comment), nftnl_udata_buf_len(comment));
        nlmsghdr *h = nftnl_nlmsg_build_hdr(static_cast<char *>(mnl_nlmsg_batch_current(b)), NFT_MSG_NEWTABLE,
                                            NFPROTO_IPV4, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq++);
        nftnl_table_nlmsg_build_payload(h, t);
        mnl_nlmsg_batch_next(b);
        nftnl_batch_end(static_cast<char *>(mnl_nlmsg_batch_current(b)), seq++);
        mnl_nlmsg_batch_next(b);
        if (mnl_socket_sendto(s, mnl_nlmsg_batch_head(b), mnl_nlmsg_batch_size(b)) >= 0) {
            std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
            const ssize_t got = mnl_socket_recvfrom(s, answer.data(), answer.size());
            if (got > 0)
                (void)mnl_cb_run(answer.data(), static_cast<size_t>(got), 0, mnl_socket_get_portid(s), nullptr,
                                 nullptr);
        }
    }
    if (comment != nullptr)
        nftnl_udata_buf_free(comment);
    if (t != nullptr)
        nftnl_table_free(t);
    mnl_nlmsg_batch_stop(b);
    mnl_socket_close(s);
}

} // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    static const auto real = reinterpret_cast<sendmsg_call>(dlsym(RTLD_NEXT, "sendmsg"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    static const char *const name = getenv("COMES_FIRST_TABLE");
    if (!done && message != nullptr && is_batch(fd, message) && (name == nullptr || checks_generation(message))) {
        done = true;
        const int saved = errno;
        create_table(name);
        errno = saved;
    }
    return real(fd, message, flags);
}
