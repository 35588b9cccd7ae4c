// SPDX-License-Identifier: GPL-2.0-or-later
// The table as the store lays it: its mark, flags, sets, maps and chains, built by libnftnl, and its
// rules (rules.cpp) in their chains.
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/flowtable.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "layout.hpp"
#include "rules.hpp"

namespace dravelune {

const char table_name[] = "dravelune";

namespace {

const char mark[] = "velkorn forwarding table";

std::uint32_t flags_laid = 0;

// The mark as a comment of this type of user data, as nft writes one: 0 or ENOMEM.
int comment_bytes(std::uint8_t type, std::vector<char> &bytes)
{
    nftnl_udata_buf *buf = nftnl_udata_buf_alloc(64);
    if (buf == nullptr)
        return ENOMEM;
    (void)nftnl_udata_put_strz(buf, type, mark);
    const auto *data = static_cast<const char *>(nftnl_udata_buf_data(buf));
    bytes.assign(data, data + nftnl_udata_buf_len(buf));
    nftnl_udata_buf_free(buf);
    return 0;
}

// nft's names of the types, so that nft lists the sets as the store means them.
constexpr std::uint32_t type_bits = 6;
constexpr std::uint32_t inet_proto = 12;
constexpr std::uint32_t ipv4_addr = 7;
constexpr std::uint32_t inet_service = 13;
constexpr std::uint32_t mark_type = 19;
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
    return a << type_bits | b;
}

constexpr std::uint32_t capacity = 16384;
constexpr std::uint32_t endpoint = concat(ipv4_addr, inet_service);

constexpr std::uint32_t exact_key = concat(concat(inet_proto, ipv4_addr), inet_service);
constexpr std::uint32_t wildcard_key = concat(inet_proto, inet_service);
// The translated destination first: nft reads `ct original proto-dst` in a concatenation only after
// a field that names the transport protocol.
constexpr std::uint32_t flow_key =
    concat(concat(concat(concat(ipv4_addr, inet_service), inet_proto), ipv4_addr), inet_service);
// A flow that the wildcard rule translated lives in "wildcard_seen" from its first packet's
// prerouting (or output) to its postrouting: the timeout only has to outlast that. More new
// connections than its size within a timeout are not forwarded (the rule stops at a full set).
constexpr std::uint32_t seen_size = 65536;
constexpr std::uint64_t seen_timeout_ms = 2000;
// A client that has data in flight retransmits at least every 2 minutes (Linux's TCP_RTO_MAX): its
// next segment after the removal comes within the window, and is answered with a reset.
constexpr std::uint64_t removed_timeout_ms = 120000;

// The stamps have no size: one is added by every change that removes nothing, so that such a change
// deletes no element (the closing of a netlink socket after a deletion waits for the kernel to
// release it), and they go with the next change that removes something. Since every such change
// adds an entry, they never outnumber the capacity.
constexpr set_layout sets[set_count] = {
    {"keys", 0, exact_key, 12, 0, 0, capacity, false, 0, 0, 0},
    {"exact", NFT_SET_MAP, exact_key, 12, ipv4_addr, 4, capacity, true, 0, endpoint, 8},
    {"exact_port", NFT_SET_MAP, exact_key, 12, inet_service, 2, capacity, false, 0, 0, 0},
    {"wildcard", NFT_SET_MAP, wildcard_key, 8, ipv4_addr, 4, capacity, true, 0, endpoint, 8},
    {"wildcard_port", NFT_SET_MAP, wildcard_key, 8, inet_service, 2, capacity, false, 0, 0, 0},
    {"exact_flows", 0, flow_key, 20, 0, 0, capacity, false, 0, 0, 0},
    {"wildcard_keys", 0, wildcard_key, 8, 0, 0, capacity, false, 0, 0, 0},
    {"stamp", 0, mark_type, 4, 0, 0, 0, false, 0, 0, 0},
    {"wildcard_seen", NFT_SET_EVAL | NFT_SET_TIMEOUT, flow_key, 20, 0, 0, seen_size, false, seen_timeout_ms, 0, 0},
    // No size: a delete is never refused for want of room to keep its key.
    {"removed", NFT_SET_TIMEOUT, exact_key, 12, 0, 0, 0, false, removed_timeout_ms, 0, 0},
    {"removed_wildcard", NFT_SET_TIMEOUT, wildcard_key, 8, 0, 0, 0, false, removed_timeout_ms, 0, 0},
};

// The input chain comes at mangle's priority, ahead of every filter chain (a firewall's reject
// included), and after conntrack has told a segment's state in prerouting.
constexpr chain_layout chains[chain_count] = {
    {"prerouting", "nat", NF_INET_PRE_ROUTING, -100},
    {"output", "nat", NF_INET_LOCAL_OUT, -100},
    {"postrouting", "nat", NF_INET_POST_ROUTING, 100},
    {"input", "filter", NF_INET_LOCAL_IN, -150},
};

// A table message: by handle for the table that is there (a delete), else by name with the mark
// when `create`, and these flags.
int put_table(batch &b, std::uint16_t type, const std::uint64_t *handle, std::uint32_t flags, bool create)
{
    nftnl_table *t = nftnl_table_alloc();
    std::vector<char> udata;
    if (t == nullptr || mark_bytes(udata) != 0) {
        if (t != nullptr)
            nftnl_table_free(t);
        return ENOMEM;
    }
    nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
    if (handle != nullptr) {
        nftnl_table_set_u64(t, NFTNL_TABLE_HANDLE, *handle);
    } else {
        nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_name);
        nftnl_table_set_u32(t, NFTNL_TABLE_FLAGS, flags);
        if (create)
            nftnl_table_set_data(t, NFTNL_TABLE_USERDATA, udata.data(), static_cast<std::uint32_t>(udata.size()));
    }
    nlmsghdr *h = batch_message(b, type, create ? NLM_F_CREATE | NLM_F_EXCL : 0);
    nftnl_table_nlmsg_build_payload(h, t);
    nftnl_table_free(t);
    return batch_next(b) ? 0 : ENOMEM;
}

int put_set(batch &b, const set_layout &l, std::uint32_t id)
{
    nftnl_set *s = nftnl_set_alloc();
    if (s == nullptr)
        return ENOMEM;
    nftnl_set_set_str(s, NFTNL_SET_TABLE, table_name);
    nftnl_set_set_str(s, NFTNL_SET_NAME, l.name);
    nftnl_set_set_u32(s, NFTNL_SET_FAMILY, NFPROTO_IPV4);
    nftnl_set_set_u32(s, NFTNL_SET_ID, id);
    nftnl_set_set_u32(s, NFTNL_SET_FLAGS, l.flags);
    nftnl_set_set_u32(s, NFTNL_SET_KEY_TYPE, l.key_type);
    nftnl_set_set_u32(s, NFTNL_SET_KEY_LEN, l.key_len);
    if (l.data_type != 0) {
        nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE, l.data_type);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_LEN, l.data_len);
    }
    if (l.timeout_ms != 0)
        nftnl_set_set_u64(s, NFTNL_SET_TIMEOUT, l.timeout_ms);
    if (l.counted) {
        nftnl_expr *counter = nftnl_expr_alloc("counter");
        if (counter == nullptr) {
            nftnl_set_free(s);
            return ENOMEM;
        }
        nftnl_set_add_expr(s, counter);
    }
    if (l.size != 0)
        nftnl_set_set_u32(s, NFTNL_SET_DESC_SIZE, l.size);
    nlmsghdr *h = batch_message(b, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL);
    nftnl_set_nlmsg_build_payload(h, s);
    nftnl_set_free(s);
    return batch_next(b) ? 0 : ENOMEM;
}

int put_chain(batch &b, const chain_layout &l)
{
    nftnl_chain *c = nftnl_chain_alloc();
    if (c == nullptr)
        return ENOMEM;
    nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table_name);
    nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, l.name);
    nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, NFPROTO_IPV4);
    nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, l.type);
    nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, l.hook);
    nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, l.priority);
    nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nlmsghdr *h = batch_message(b, NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL);
    nftnl_chain_nlmsg_build_payload(h, c);
    nftnl_chain_free(c);
    return batch_next(b) ? 0 : ENOMEM;
}

int put_rule(batch &b, std::size_t i)
{
    nftnl_rule *r = build_rule(i);
    if (r == nullptr)
        return ENOMEM;
    nlmsghdr *h = batch_message(b, NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
    nftnl_rule_nlmsg_build_payload(h, r);
    nftnl_rule_free(r);
    return batch_next(b) ? 0 : ENOMEM;
}

} // namespace

int mark_bytes(std::vector<char> &bytes)
{
    return comment_bytes(NFTNL_UDATA_TABLE_COMMENT, bytes);
}

int rule_mark_bytes(std::vector<char> &bytes)
{
    return comment_bytes(NFTNL_UDATA_RULE_COMMENT, bytes);
}

void set_laid_flags(std::uint32_t flags)
{
    flags_laid = flags;
}

std::uint32_t laid_flags()
{
    return flags_laid;
}

const char *set_name(set_kind kind)
{
    return sets[kind].name;
}

set_kind port_map_of(set_kind map)
{
    return map == set_exact ? set_exact_port : set_wildcard_port;
}

set_kind flow_set_of(set_kind map)
{
    return map == set_exact ? set_exact_flows : set_wildcard_keys;
}

std::size_t key_length(set_kind kind)
{
    return sets[kind].key_len;
}

std::size_t data_length(set_kind kind)
{
    return sets[kind].data_len;
}

set_kind removed_set_of(set_kind map)
{
    return map == set_exact ? set_removed : set_removed_wildcard;
}

bool holds_records(set_kind kind)
{
    return kind == set_stamp || kind == set_wildcard_seen || kind == set_removed || kind == set_removed_wildcard;
}

std::uint64_t reset_window_ms()
{
    return removed_timeout_ms;
}

const set_layout &layout_of(set_kind kind)
{
    return sets[kind];
}

const chain_layout &chain_of(std::size_t i)
{
    return chains[i];
}

int lay_structure(batch &b, std::uint64_t handle)
{
    if (handle != 0) {
        if (const int error = put_table_delete(b, handle))
            return error;
    }
    if (const int error = put_new_table(b, flags_laid))
        return error;
    for (int k = 0; k < set_count; ++k) {
        if (const int error = put_set(b, sets[k], static_cast<std::uint32_t>(k + 1)))
            return error;
    }
    for (const chain_layout &c : chains) {
        if (const int error = put_chain(b, c))
            return error;
    }
    for (std::size_t i = 0; i < rule_count(); ++i) {
        if (const int error = put_rule(b, i))
            return error;
    }
    return 0;
}

int put_new_table(batch &b, std::uint32_t flags)
{
    return put_table(b, NFT_MSG_NEWTABLE, nullptr, flags, true);
}

int put_table_flags(batch &b, std::uint32_t flags)
{
    return put_table(b, NFT_MSG_NEWTABLE, nullptr, flags, false);
}

// Its rules and chains, then each set, then the table, each by itself: a set that holds entries is
// deleted only empty (NLM_F_NONREC) and the table only once nothing is left in it, so that a refusal
// costs the kernel nothing of the table's size (a recursive delete of a full set would go through
// every element before the batch is refused). The stamps and the records of flows go with it.
int put_table_delete_if_empty(batch &b, std::uint64_t handle)
{
    for (const chain_layout &l : chains) {
        nftnl_rule *r = nftnl_rule_alloc();
        nftnl_chain *c = nftnl_chain_alloc();
        if (r == nullptr || c == nullptr) {
            if (r != nullptr)
                nftnl_rule_free(r);
            if (c != nullptr)
                nftnl_chain_free(c);
            return ENOMEM;
        }
        nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
        nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table_name);
        nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, l.name);
        nftnl_rule_nlmsg_build_payload(batch_message(b, NFT_MSG_DELRULE, 0), r);
        nftnl_rule_free(r);
        const bool rules = batch_next(b);
        nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, NFPROTO_IPV4);
        nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table_name);
        nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, l.name);
        nftnl_chain_nlmsg_build_payload(batch_message(b, NFT_MSG_DELCHAIN, NLM_F_NONREC), c);
        nftnl_chain_free(c);
        if (!rules || !batch_next(b))
            return ENOMEM;
    }
    for (int k = 0; k < set_count; ++k) {
        nftnl_set *s = nftnl_set_alloc();
        if (s == nullptr)
            return ENOMEM;
        nftnl_set_set_str(s, NFTNL_SET_TABLE, table_name);
        nftnl_set_set_str(s, NFTNL_SET_NAME, sets[k].name);
        nftnl_set_set_u32(s, NFTNL_SET_FAMILY, NFPROTO_IPV4);
        // The keys kept for resets hold the table too, until they expire.
        const bool holds_entries = k != set_stamp && k != set_wildcard_seen;
        nftnl_set_nlmsg_build_payload(batch_message(b, NFT_MSG_DELSET, holds_entries ? NLM_F_NONREC : 0), s);
        nftnl_set_free(s);
        if (!batch_next(b))
            return ENOMEM;
    }
    nftnl_table *t = nftnl_table_alloc();
    if (t == nullptr)
        return ENOMEM;
    nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
    nftnl_table_set_u64(t, NFTNL_TABLE_HANDLE, handle);
    nftnl_table_nlmsg_build_payload(batch_message(b, NFT_MSG_DELTABLE, NLM_F_NONREC), t);
    nftnl_table_free(t);
    return batch_next(b) ? 0 : ENOMEM;
}

int put_table_delete(batch &b, std::uint64_t handle)
{
    return put_table(b, NFT_MSG_DELTABLE, &handle, 0, false);
}

} // namespace dravelune
