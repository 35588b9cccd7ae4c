// SPDX-License-Identifier: GPL-2.0-or-later
// The table as the store lays it: its mark, flags, sets, maps, chains and rules, built by libnftnl.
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

// Registers as nft numbers them: the 16-byte register 1, and the 4-byte ones after it.
constexpr std::uint32_t reg_1 = NFT_REG_1;
constexpr std::uint32_t reg_2 = NFT_REG_2;
constexpr std::uint32_t reg32(std::uint32_t n)
{
    return NFT_REG32_00 + n;
}

// A rule under construction; a failed allocation marks it failed, and it is freed whole.
struct rule_builder {
    nftnl_rule *rule;
    bool failed;
};

nftnl_expr *add(rule_builder &b, const char *name)
{
    nftnl_expr *e = nftnl_expr_alloc(name);
    if (e == nullptr) {
        b.failed = true;
        return nullptr;
    }
    nftnl_rule_add_expr(b.rule, e);
    return e;
}

void meta(rule_builder &b, std::uint32_t key, std::uint32_t dreg)
{
    if (nftnl_expr *e = add(b, "meta")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
        nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, dreg);
    }
}

void payload(rule_builder &b, std::uint32_t base, std::uint32_t offset, std::uint32_t len, std::uint32_t dreg)
{
    if (nftnl_expr *e = add(b, "payload")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, dreg);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    }
}

void compare(rule_builder &b, std::uint32_t op, const void *data, std::uint32_t len)
{
    if (nftnl_expr *e = add(b, "cmp")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
        nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
    }
}

void compare_u32(rule_builder &b, std::uint32_t op, std::uint32_t value)
{
    compare(b, op, &value, sizeof value);
}

// Register 1 and'ed with the len bytes of bits.
void mask(rule_builder &b, const void *bits, std::uint32_t len)
{
    if (nftnl_expr *e = add(b, "bitwise")) {
        const std::uint32_t none = 0;
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, len);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, bits, len);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &none, len);
    }
}

void mask_u32(rule_builder &b, std::uint32_t bits)
{
    mask(b, &bits, sizeof bits);
}

void ct(rule_builder &b, std::uint32_t key, std::uint32_t dreg, bool original)
{
    if (nftnl_expr *e = add(b, "ct")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, dreg);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
        if (original)
            nftnl_expr_set_u8(e, NFTNL_EXPR_CT_DIR, IP_CT_DIR_ORIGINAL);
    }
}

// A lookup of the key in register 1 onwards; a map's data goes to `dreg` (0: a plain set).
void lookup(rule_builder &b, std::uint32_t sreg, const char *set, std::uint32_t dreg)
{
    if (nftnl_expr *e = add(b, "lookup")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, sreg);
        if (dreg != 0)
            nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG, dreg);
        nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, 0);
    }
}

// Only destinations of this host's own addresses, whenever they come.
void to_local_address(rule_builder &b)
{
    if (nftnl_expr *e = add(b, "fib")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_DREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
        nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_FLAGS, NFTA_FIB_F_DADDR);
    }
    compare_u32(b, NFT_CMP_EQ, RTN_LOCAL);
}

// Translates to the address in register 1 and the port in register 2.
void dnat(rule_builder &b)
{
    if (nftnl_expr *e = add(b, "nat")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FAMILY, NFPROTO_IPV4);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_ADDR_MIN, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_ADDR_MAX, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MIN, reg_2);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MAX, reg_2);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FLAGS, NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED);
    }
}

constexpr std::uint32_t ip_saddr = 12;
constexpr std::uint32_t ip_daddr = 16;
constexpr std::uint32_t th_sport = 0;
constexpr std::uint32_t th_dport = 2;
constexpr std::uint32_t tcp_flags = 13;
constexpr std::uint8_t tcp_syn = 0x02;

// An entry's key into the register `reg` onwards: the first lookup's data overwrites the key of
// the second, which is built again beside it, as nft does.
void exact_key_into(rule_builder &b, std::uint32_t reg, std::uint32_t first32)
{
    meta(b, NFT_META_L4PROTO, reg);
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 4, reg32(first32 + 1));
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg32(first32 + 2));
}

void wildcard_key_into(rule_builder &b, std::uint32_t reg, std::uint32_t first32)
{
    meta(b, NFT_META_L4PROTO, reg);
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg32(first32 + 1));
}

// Translates to the address and the port that the two maps hold for the key.
void translate(rule_builder &b, void (*key_into)(rule_builder &, std::uint32_t, std::uint32_t), const char *address_map,
               const char *port_map)
{
    key_into(b, reg_1, 0);
    lookup(b, reg_1, address_map, reg_1);
    key_into(b, reg_2, 4);
    lookup(b, reg_2, port_map, reg_2);
    dnat(b);
}

// An exact entry wins: the wildcard lookup is reached only when the exact one finds nothing.
void exact_dnat(rule_builder &b)
{
    to_local_address(b);
    translate(b, exact_key_into, "exact", "exact_port");
}

// A 0.0.0.0 entry leaves the loopback network alone. Its flows are recorded before they are
// translated, for the masquerade to know them by their original destination, which was an address
// of this host: another table's translation of transit traffic to the same remote is not ours. A
// record that does not fit (a full set) stops the rule, so a flow is never translated unrecorded.
void wildcard_dnat(rule_builder &b)
{
    to_local_address(b);
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 1, reg_1);
    const std::uint8_t loopback = 127;
    compare(b, NFT_CMP_NEQ, &loopback, 1);
    wildcard_key_into(b, reg_1, 0);
    lookup(b, reg_1, "wildcard_keys", 0);
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_saddr, 4, reg_1);
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_sport, 2, reg32(1));
    meta(b, NFT_META_L4PROTO, reg32(2));
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 4, reg32(3));
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg_2);
    if (nftnl_expr *e = add(b, "dynset")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_OP, NFT_DYNSET_OP_ADD);
        nftnl_expr_set_str(e, NFTNL_EXPR_DYNSET_SET_NAME, "wildcard_seen");
        // The set's own timeout, laid as 0 so that a rule read back with another one is not ours.
        nftnl_expr_set_u64(e, NFTNL_EXPR_DYNSET_TIMEOUT, 0);
    }
    translate(b, wildcard_key_into, "wildcard", "wildcard_port");
}

void not_onto_loopback(rule_builder &b)
{
    meta(b, NFT_META_OIFNAME, reg_1);
    char lo[16] = "lo";
    compare(b, NFT_CMP_EQ, lo, sizeof lo);
    if (nftnl_expr *e = add(b, "immediate")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
    }
}

// A flow that one of our entries translated: for an exact entry, its original destination and its
// translated one are those of the entry; for a wildcard one, its original tuple is one that the
// wildcard rule recorded. Another table's translation goes to another destination, or is not
// recorded.
void masquerade(rule_builder &b, std::uint8_t protocol, bool exact)
{
    ct(b, NFT_CT_STATUS, reg_1, false);
    mask_u32(b, IPS_DST_NAT);
    compare_u32(b, NFT_CMP_NEQ, 0);
    meta(b, NFT_META_L4PROTO, reg_1);
    compare(b, NFT_CMP_EQ, &protocol, 1);
    if (exact) {
        payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 4, reg_1);
        payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg32(1));
    } else {
        payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_saddr, 4, reg_1);
        payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_sport, 2, reg32(1));
    }
    meta(b, NFT_META_L4PROTO, reg32(2));
    ct(b, NFT_CT_DST_IP, reg32(3), true);
    ct(b, NFT_CT_PROTO_DST, reg_2, true);
    lookup(b, reg_1, exact ? "exact_flows" : "wildcard_seen", 0);
    // No flags, laid so that a masquerade read back with some (random ports, a range) is not ours.
    if (nftnl_expr *e = add(b, "masq"))
        nftnl_expr_set_u32(e, NFTNL_EXPR_MASQ_FLAGS, 0);
}

// A TCP segment that is not a SYN and belongs to no tracked flow (new under nf_conntrack_tcp_loose,
// invalid without it), to the key of an entry removed a moment ago: the entry no longer translates
// it, and the host's own stack, or a firewall's ICMP error that TCP takes as soft, would leave its
// client waiting. The order of the matches is the one nft makes of its own listing of them.
void reset_removed(rule_builder &b, bool wildcard)
{
    ct(b, NFT_CT_STATE, reg_1, false);
    mask_u32(b, NF_CT_STATE_BIT(IP_CT_NEW) | NF_CT_STATE_INVALID_BIT);
    compare_u32(b, NFT_CMP_NEQ, 0);
    meta(b, NFT_META_L4PROTO, reg_1);
    const std::uint8_t tcp = IPPROTO_TCP;
    compare(b, NFT_CMP_EQ, &tcp, 1);
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, tcp_flags, 1, reg_1);
    const std::uint8_t syn = tcp_syn;
    mask(b, &syn, sizeof syn);
    const std::uint8_t zero = 0;
    compare(b, NFT_CMP_EQ, &zero, 1);
    if (wildcard) {
        // The packets a 0.0.0.0 entry translated: to an address of this host, not in 127.0.0.0/8.
        to_local_address(b);
        payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 1, reg_1);
        const std::uint8_t loopback = 127;
        compare(b, NFT_CMP_NEQ, &loopback, 1);
        wildcard_key_into(b, reg_1, 0);
        lookup(b, reg_1, "removed_wildcard", 0);
    } else {
        exact_key_into(b, reg_1, 0);
        lookup(b, reg_1, "removed", 0);
    }
    if (nftnl_expr *e = add(b, "reject")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
        nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
    }
}

void reset_removed_exact(rule_builder &b)
{
    reset_removed(b, false);
}
void reset_removed_wildcard(rule_builder &b)
{
    reset_removed(b, true);
}

using rule_body = void (*)(rule_builder &);

void masquerade_exact_tcp(rule_builder &b)
{
    masquerade(b, IPPROTO_TCP, true);
}
void masquerade_exact_udp(rule_builder &b)
{
    masquerade(b, IPPROTO_UDP, true);
}
void masquerade_wildcard_tcp(rule_builder &b)
{
    masquerade(b, IPPROTO_TCP, false);
}
void masquerade_wildcard_udp(rule_builder &b)
{
    masquerade(b, IPPROTO_UDP, false);
}

struct rule_layout {
    const char *chain;
    rule_body body;
};

constexpr rule_layout rules[] = {
    {"prerouting", exact_dnat},
    {"prerouting", wildcard_dnat},
    {"output", exact_dnat},
    {"output", wildcard_dnat},
    {"postrouting", not_onto_loopback},
    {"postrouting", masquerade_exact_tcp},
    {"postrouting", masquerade_exact_udp},
    {"postrouting", masquerade_wildcard_tcp},
    {"postrouting", masquerade_wildcard_udp},
    {"input", reset_removed_exact},
    {"input", reset_removed_wildcard},
};

// The rule as laid, or nullptr when memory runs out.
nftnl_rule *build_laid_rule(const rule_layout &layout)
{
    rule_builder b{nftnl_rule_alloc(), false};
    if (b.rule == nullptr)
        return nullptr;
    nftnl_rule_set_u32(b.rule, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
    nftnl_rule_set_str(b.rule, NFTNL_RULE_TABLE, table_name);
    nftnl_rule_set_str(b.rule, NFTNL_RULE_CHAIN, layout.chain);
    std::vector<char> udata;
    if (rule_mark_bytes(udata) != 0) {
        nftnl_rule_free(b.rule);
        return nullptr;
    }
    nftnl_rule_set_data(b.rule, NFTNL_RULE_USERDATA, udata.data(), static_cast<std::uint32_t>(udata.size()));
    layout.body(b);
    if (b.failed) {
        nftnl_rule_free(b.rule);
        return nullptr;
    }
    return b.rule;
}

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

int put_rule(batch &b, const rule_layout &l)
{
    nftnl_rule *r = build_laid_rule(l);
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

std::size_t rule_count()
{
    return sizeof rules / sizeof rules[0];
}

const char *rule_chain(std::size_t i)
{
    return rules[i].chain;
}

nftnl_rule *build_rule(std::size_t i)
{
    return build_laid_rule(rules[i]);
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
    for (const rule_layout &r : rules) {
        if (const int error = put_rule(b, r))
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
