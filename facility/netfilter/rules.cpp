// SPDX-License-Identifier: GPL-2.0-or-later
// Counts the rules of a chain through libnftnl: a listing through libnftables fetches every element
// of every set that the rules name as well, which for a full table costs a hundred times a change.
#include <libmnl/libmnl.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "rules.hpp"

namespace dravelune {
namespace {

int count_rule(const nlmsghdr * /*message*/, void *count)
{
    ++*static_cast<long *>(count);
    return MNL_CB_OK;
}

long dump_rules(mnl_socket *socket, const char *table, const char *chain)
{
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0)
        return -1;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const auto sequence = static_cast<std::uint32_t>(time(nullptr));
    nlmsghdr *request = nftnl_rule_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE, NFPROTO_IPV4, NLM_F_DUMP, sequence);
    nftnl_rule *filter = nftnl_rule_alloc();
    if (filter == nullptr)
        return -1;
    nftnl_rule_set_str(filter, NFTNL_RULE_TABLE, table);
    nftnl_rule_set_str(filter, NFTNL_RULE_CHAIN, chain);
    nftnl_rule_nlmsg_build_payload(request, filter);
    nftnl_rule_free(filter);
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
        return -1;
    const unsigned int port = mnl_socket_get_portid(socket);
    long count = 0;
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (got <= 0)
            return -1;
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, port, count_rule, &count);
        if (result == MNL_CB_STOP)
            return count;
        if (result < 0)
            return errno == ENOENT ? 0 : -1;
    }
}

} // namespace

long rules_in_chain(const char *table, const char *chain)
{
    mnl_socket *socket = mnl_socket_open(NETLINK_NETFILTER);
    if (socket == nullptr)
        return -1;
    const long count = dump_rules(socket, table, chain);
    mnl_socket_close(socket);
    return count;
}

} // namespace dravelune
