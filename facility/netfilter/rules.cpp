// SPDX-License-Identifier: GPL-2.0-or-later
// The table's rules, expression by expression, as libnftnl builds them.
#include "rules.hpp"

#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "layout.hpp"

namespace dravelune {
namespace {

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

} // namespace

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

} // namespace dravelune
