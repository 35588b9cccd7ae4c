// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: replaces the first rule of the output chain of ip dravelune with a copy of it whose
// lookup in the map "exact" has no data register, as no nft command writes it: the same expressions
// in the same order, one laid attribute missing.
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int on_rule(const nlmsghdr *answer, void *data)
{
    auto *first = static_cast<nftnl_rule **>(data);
    if (*first != nullptr)
        return MNL_CB_OK;
    nftnl_rule *r = nftnl_rule_alloc();
    if (r == nullptr || nftnl_rule_nlmsg_parse(answer, r) < 0) {
        nftnl_rule_free(r);
        return MNL_CB_ERROR;
    }
    *first = r;
    return MNL_CB_OK;
}

// Every attribute of the expression copied, but the data register of a lookup in "exact".
int copy_expression(nftnl_expr *e, void *data)
{
    auto *copy = static_cast<nftnl_rule *>(data);
    const char *name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    nftnl_expr *n = nftnl_expr_alloc(name);
    if (n == nullptr)
        return -1;
    const char *set = strcmp(name, "lookup") == 0 ? nftnl_expr_get_str(e, NFTNL_EXPR_LOOKUP_SET) : nullptr;
    const bool dropped = set != nullptr && strcmp(set, "exact") == 0;
    for (std::uint16_t a = NFTNL_EXPR_BASE; a <= 31; ++a) {
        if (!nftnl_expr_is_set(e, a) || (dropped && a == NFTNL_EXPR_LOOKUP_DREG))
            continue;
        std::uint32_t len = 0;
        const void *value = nftnl_expr_get(e, a, &len);
        if (value != nullptr)
            nftnl_expr_set(n, a, value, len);
    }
    nftnl_rule_add_expr(copy, n);
    return 0;
}

int talk(mnl_socket *s, const void *message, std::size_t length, std::uint32_t sequence, mnl_cb_t callback, void *data)
{
    if (mnl_socket_sendto(s, message, length) < 0)
        return -1;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(s, buffer.data(), buffer.size());
        if (got <= 0)
            return -1;
        const int run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, mnl_socket_get_portid(s),
                                   callback, data);
        if (run <= 0)
            return run;
    }
}

} // namespace

int main()
{
    mnl_socket *s = mnl_socket_open(NETLINK_NETFILTER);
    if (s == nullptr || mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
        perror("nft_rule_without: socket");
        return 1;
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE, NFPROTO_IPV4, NLM_F_DUMP, 1);
    nftnl_rule *wanted = nftnl_rule_alloc();
    nftnl_rule_set_str(wanted, NFTNL_RULE_TABLE, "dravelune");
    nftnl_rule_set_str(wanted, NFTNL_RULE_CHAIN, "output");
    nftnl_rule_nlmsg_build_payload(request, wanted);
    nftnl_rule_free(wanted);
    nftnl_rule *first = nullptr;
    if (talk(s, request, request->nlmsg_len, 1, on_rule, &first) < 0 || first == nullptr) {
        perror("nft_rule_without: the output chain's first rule");
        return 1;
    }
    nftnl_rule *copy = nftnl_rule_alloc();
    nftnl_rule_set_u32(copy, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
    nftnl_rule_set_str(copy, NFTNL_RULE_TABLE, "dravelune");
    nftnl_rule_set_str(copy, NFTNL_RULE_CHAIN, "output");
    nftnl_rule_set_u64(copy, NFTNL_RULE_HANDLE, nftnl_rule_get_u64(first, NFTNL_RULE_HANDLE));
    std::uint32_t len = 0;
    if (const void *udata = nftnl_rule_get_data(first, NFTNL_RULE_USERDATA, &len))
        nftnl_rule_set_data(copy, NFTNL_RULE_USERDATA, udata, len);
    if (nftnl_expr_foreach(first, copy_expression, copy) < 0) {
        fprintf(stderr, "nft_rule_without: cannot copy the rule\n");
        return 1;
    }
    nftnl_rule_free(first);

    std::vector<char> space(MNL_SOCKET_BUFFER_SIZE);
    mnl_nlmsg_batch *batch = mnl_nlmsg_batch_start(space.data(), space.size());
    nftnl_batch_begin(static_cast<char *>(mnl_nlmsg_batch_current(batch)), 2);
    mnl_nlmsg_batch_next(batch);
    nlmsghdr *h = nftnl_rule_nlmsg_build_hdr(static_cast<char *>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWRULE,
                                             NFPROTO_IPV4, NLM_F_REPLACE | NLM_F_ACK, 3);
    nftnl_rule_nlmsg_build_payload(h, copy);
    nftnl_rule_free(copy);
    mnl_nlmsg_batch_next(batch);
    nftnl_batch_end(static_cast<char *>(mnl_nlmsg_batch_current(batch)), 4);
    mnl_nlmsg_batch_next(batch);
    const int run = talk(s, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch), 3, nullptr, nullptr);
    mnl_nlmsg_batch_stop(batch);
    mnl_socket_close(s);
    if (run < 0) {
        perror("nft_rule_without: the replacement");
        return 1;
    }
    return 0;
}
