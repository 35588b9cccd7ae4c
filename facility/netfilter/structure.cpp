// SPDX-License-Identifier: GPL-2.0-or-later
// The table's structure as the store lays it: its mark, sets, maps, chains and rules, read back and compared.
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

#include "structure.hpp"

namespace dravelune {

// Builds the nftables table for IPv4 destination NAT as netlink messages, and reads the kernel's
// table back to judge whether it still has that form. The constant layouts of sets, chains and
// rules drive both directions: lay_structure turns them into a batch, while read_table_state dumps
// the table and its callbacks check each answer against them. Rules are compared as text, with
// build_rule supplying the expected side. The callbacks share one read_state, where on_table
// grants "whole" and later steps can only withdraw it. set_laid_flags has to run before either
// direction, since both use the stored flags.
const char table_name[] = "dravelune";

namespace {

// Stored as the table's user data and compared byte for byte on reading. A table of the same name
// without exactly this text does not count as ours, so changing it disowns tables already laid.
const char mark[] = "velkorn forwarding table";

// Process-wide flags for a new table, also the measure on_table uses for flags_as_laid. Zero until
// set_laid_flags is called.
std::uint32_t flags_laid = 0;

// nft's names of the types, so that nft lists the sets as the store means them.
constexpr std::uint32_t type_bits = 6;
constexpr std::uint32_t inet_proto = 12;
constexpr std::uint32_t ipv4_addr = 7;
constexpr std::uint32_t inet_service = 13;
constexpr std::uint32_t mark_type = 19;
// Packs type numbers six bits apiece with the first field highest. An address with a port is 7 <<
// 6 | 13 = 461; protocol, address and port give (12 << 6 | 7) << 6 | 13 = 49613. Five fields take
// 30 bits, so a sixth would not fit.
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
    return a << type_bits | b;
}

// What put_set sends for a set and what as_laid demands of it when read back; a field changed here
// makes sets laid earlier fail the comparison.
struct set_layout {
    const char *name;
    std::uint32_t flags;
    std::uint32_t key_type;
    std::uint32_t key_len;
    std::uint32_t data_type; // 0: a plain set
    std::uint32_t data_len;
};

// The largest number of elements in a sized set; the kernel refuses an element beyond it.
constexpr std::uint32_t capacity = 16384;
// The value type of both maps: the address and port to translate to. It takes 8 bytes because the
// port is padded to a 4-byte field.
constexpr std::uint32_t endpoint = concat(ipv4_addr, inet_service);

// Indexed by set_kind, so the order here has to follow that enumeration. Key lengths count 4 bytes
// for each concatenated field, even a 1-byte protocol or a 2-byte port: protocol, address and port
// make 12, and the five fields of exact_flows make 20. The rules load their registers in the same
// field order.
constexpr set_layout sets[set_count] = {
    {"keys", 0, concat(concat(inet_proto, ipv4_addr), inet_service), 12, 0, 0},
    {"exact", NFT_SET_MAP, concat(concat(inet_proto, ipv4_addr), inet_service), 12, endpoint, 8},
    {"wildcard", NFT_SET_MAP, concat(inet_proto, inet_service), 8, endpoint, 8},
    {"exact_flows", 0, concat(concat(concat(concat(inet_proto, ipv4_addr), inet_service), ipv4_addr), inet_service), 20,
     0, 0},
    {"wildcard_flows", 0, concat(concat(concat(inet_proto, inet_service), ipv4_addr), inet_service), 16, 0, 0},
    {"stamp", 0, mark_type, 4, 0, 0},
};

// The stamps have no size: one is added by every change that removes nothing, so that such a change
// deletes no element (the closing of a netlink socket after a deletion waits for the kernel to
// release it), and they go with the next change that removes something. Since every such change
// adds an entry, they never outnumber the capacity.
std::uint32_t size_of(const set_layout &l)
{
    return strcmp(l.name, "stamp") == 0 ? 0 : capacity;
}

struct chain_layout {
    const char *name;
    std::uint32_t hook;
    std::int32_t priority;
};

// The numbers are the customary priorities for destination NAT (-100) and source NAT (100). The
// position in this array also indexes the per-chain arrays of read_state.
constexpr chain_layout chains[] = {
    {"prerouting", NF_INET_PRE_ROUTING, -100},
    {"output", NF_INET_LOCAL_OUT, -100},
    {"postrouting", NF_INET_POST_ROUTING, 100},
};
constexpr std::size_t chain_count = sizeof chains / sizeof chains[0];

// Registers as nft numbers them: the 16-byte register 1, and the 4-byte ones after it.
constexpr std::uint32_t reg_1 = NFT_REG_1;
constexpr std::uint32_t reg_2 = NFT_REG_2;
// Registers 0 to 3 of this numbering share their storage with the 16-byte register 1, so reg_1 and
// reg32(0) are the same place and reg32(1) starts 4 bytes into it. Number 4 is where register 2
// begins.
constexpr std::uint32_t reg32(std::uint32_t n)
{
    return NFT_REG32_00 + n;
}

// A rule under construction; a failed allocation marks it failed, and it is freed whole.
struct rule_builder {
    nftnl_rule *rule;
    bool failed;
};

// Appends an expression, which the rule then owns and frees. On failure it returns nullptr and the
// caller skips its attributes; building goes on, and build_rule discards the whole rule at the
// end, so no rule with a gap is returned.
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

// A load shorter than 4 bytes leaves the rest of its 32-bit register zero. The padded key fields
// depend on that, as a port fills only 2 of its 4 bytes.
void payload(rule_builder &b, std::uint32_t base, std::uint32_t offset, std::uint32_t len, std::uint32_t dreg)
{
    if (nftnl_expr *e = add(b, "payload")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, dreg);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    }
}

// Reads register 1 and nothing else, so the value to test has to be loaded there just before. When
// the comparison fails, the kernel leaves this rule and goes on to the next one in the chain.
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

// With `original` the value comes from the flow's first direction, that is, the destination before
// translation. The status belongs to the flow as a whole and takes no direction, so it is asked
// for without one.
void ct(rule_builder &b, std::uint32_t key, std::uint32_t dreg, bool original)
{
    if (nftnl_expr *e = add(b, "ct")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, dreg);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
        if (original)
            nftnl_expr_set_u8(e, NFTNL_EXPR_CT_DIR, IP_CT_DIR_ORIGINAL);
    }
}

// The key starts at register 1 and runs over as many registers as the set's key length covers.
// With `map` the value found is written over the start of the key; without it the lookup only
// tests membership. A missing key ends the rule.
void lookup(rule_builder &b, const char *set, bool map)
{
    if (nftnl_expr *e = add(b, "lookup")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, reg_1);
        if (map)
            nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG, reg_1);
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
    // The address type is a 32-bit number in host order, so it is compared as an integer and not
    // as packet bytes.
    compare_u32(b, NFT_CMP_EQ, RTN_LOCAL);
}

// Expects the 8-byte map value in register 1: the address in its first 4 bytes and the port in the
// next 4. Minimum and maximum name the same register, which makes each range a single value. The
// translation also ends the chain, so a later rule does not see the packet.
void dnat(rule_builder &b)
{
    if (nftnl_expr *e = add(b, "nat")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FAMILY, NFPROTO_IPV4);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_ADDR_MIN, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_ADDR_MAX, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MIN, reg32(1));
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MAX, reg32(1));
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FLAGS, NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED);
    }
}

// Byte offset of the destination address in the IPv4 header.
constexpr std::uint32_t ip_daddr = 16;
// Byte offset of the destination port, the same in TCP and UDP headers, so one rule can serve
// both.
constexpr std::uint32_t th_dport = 2;

// An exact entry wins: the wildcard lookup is reached only when the exact one finds nothing.
void exact_dnat(rule_builder &b)
{
    to_local_address(b);
    meta(b, NFT_META_L4PROTO, reg_1);
    // The key is laid out as the "exact" map expects: protocol at byte 0, address at byte 4, port
    // at byte 8. No separate protocol test is needed, since a protocol without an entry finds
    // nothing.
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 4, reg32(1));
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg32(2));
    lookup(b, "exact", true);
    dnat(b);
}

// A 0.0.0.0 entry leaves the loopback network alone.
void wildcard_dnat(rule_builder &b)
{
    to_local_address(b);
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 1, reg_1);
    const std::uint8_t loopback = 127;
    compare(b, NFT_CMP_NEQ, &loopback, 1);
    meta(b, NFT_META_L4PROTO, reg_1);
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg32(1));
    lookup(b, "wildcard", true);
    dnat(b);
}

void not_onto_loopback(rule_builder &b)
{
    meta(b, NFT_META_OIFNAME, reg_1);
    // All 16 bytes of the interface name are compared, zero padding included. Comparing only the
    // two letters would also match every name that begins with them.
    char lo[16] = "lo";
    compare(b, NFT_CMP_EQ, lo, sizeof lo);
    if (nftnl_expr *e = add(b, "immediate")) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        // Accepting ends the postrouting chain for this packet, so the masquerade rules after it
        // are not reached. That works only while this rule stands first in its chain.
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
    }
}

// A flow that one of our entries translated: its original destination and its translated one are
// those of an entry. Another table's translation of the same port goes to another destination.
void masquerade(rule_builder &b, std::uint8_t protocol, bool exact)
{
    ct(b, NFT_CT_STATUS, reg_1, false);
    if (nftnl_expr *e = add(b, "bitwise")) {
        // The kernel computes (status & mask) ^ xor, so with a zero xor only the destination-NAT
        // bit is left. A flow that was not translated gives 0 and stops at the comparison below.
        const std::uint32_t mask = IPS_DST_NAT, none = 0;
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, 4);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &none, sizeof none);
    }
    compare_u32(b, NFT_CMP_NEQ, 0);
    meta(b, NFT_META_L4PROTO, reg_1);
    compare(b, NFT_CMP_EQ, &protocol, 1);
    meta(b, NFT_META_L4PROTO, reg_1);
    // Counts the 32-bit register for the next key field, register 0 holding the protocol. The
    // exact key puts the original address in 1, the original port in 2 and the translated address
    // in 3, leaving 4 for the translated port; the wildcard key has no original address and ends
    // at 3.
    std::uint32_t reg = 1;
    if (exact)
        ct(b, NFT_CT_DST_IP, reg32(reg++), true);
    ct(b, NFT_CT_PROTO_DST, reg32(reg++), true);
    // Postrouting comes after destination NAT, so the packet's own header already carries the
    // translated address and port, while the conntrack values above still give the original ones.
    payload(b, NFT_PAYLOAD_NETWORK_HEADER, ip_daddr, 4, reg32(reg++));
    // Register 4 of the 32-bit numbering is the start of register 2. The kernel reports a register
    // on a 16-byte boundary by its 16-byte name, so the rule has to use that name to read the same
    // when it comes back.
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, th_dport, 2, reg == 4 ? reg_2 : reg32(reg));
    lookup(b, exact ? "exact_flows" : "wildcard_flows", false);
    add(b, "masq");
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

// Order within a chain matters twice: it decides which rule sees a packet first, and rules_as_laid
// expects the same sequence back. The wildcard rule has to follow the exact one, and the loopback
// rule has to precede the masquerades.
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
};

// The rule as laid, or nullptr when memory runs out.
nftnl_rule *build_rule(const rule_layout &layout)
{
    rule_builder b{nftnl_rule_alloc(), false};
    if (b.rule == nullptr)
        return nullptr;
    nftnl_rule_set_u32(b.rule, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
    nftnl_rule_set_str(b.rule, NFTNL_RULE_TABLE, table_name);
    nftnl_rule_set_str(b.rule, NFTNL_RULE_CHAIN, layout.chain);
    layout.body(b);
    if (b.failed) {
        nftnl_rule_free(b.rule);
        return nullptr;
    }
    return b.rule;
}

int append_expression(nftnl_expr *e, void *data)
{
    auto *text = static_cast<std::string *>(data);
    char buffer[512];
    const int n = nftnl_expr_snprintf(buffer, sizeof buffer, e, NFTNL_OUTPUT_DEFAULT, 0);
    text->append(nftnl_expr_get_str(e, NFTNL_EXPR_NAME));
    text->append(" ");
    // snprintf returns the length the full text would have, which can exceed the buffer. The
    // minimum caps it at the 511 characters really stored, and an error or an empty text appends
    // nothing. The name put in front still tells apart expressions whose text is the same.
    text->append(buffer, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof buffer - 1) : 0);
    text->append(";");
    return 0;
}

// A rule's expressions as libnftnl describes each of them, for comparing a rule read back with the
// one laid.
std::string expressions(nftnl_rule *r)
{
    std::string text;
    (void)nftnl_expr_foreach(r, append_expression, &text);
    return text;
}

// Shared by the callbacks of one read. `state` refers to the caller's object, so results appear
// there directly. `rules` keeps the text of each chain's rules in the order of arrival, and
// `error` holds a callback's own failure, which later answers do not clear.
struct read_state {
    table_state &state;
    std::uint32_t port;
    int error;
    std::vector<std::string> rules[chain_count];
    bool chain_seen[chain_count];
};

bool same_bytes(const void *a, std::uint32_t a_len, const void *b, std::size_t b_len)
{
    // The length is checked before the bytes, so memcmp does not read past the shorter buffer; a
    // null pointer counts as different.
    return a != nullptr && a_len == b_len && memcmp(a, b, b_len) == 0;
}

// Encodes the mark the way nft stores a table comment: a type byte, a length byte, then the text
// with its terminator. That is 2 + 24 + 1 = 27 bytes, well within the 64 reserved.
int mark_bytes(std::vector<char> &bytes)
{
    nftnl_udata_buf *buf = nftnl_udata_buf_alloc(64);
    if (buf == nullptr)
        return ENOMEM;
    (void)nftnl_udata_put_strz(buf, NFTNL_UDATA_TABLE_COMMENT, mark);
    const auto *data = static_cast<const char *>(nftnl_udata_buf_data(buf));
    bytes.assign(data, data + nftnl_udata_buf_len(buf));
    nftnl_udata_buf_free(buf);
    return 0;
}

int on_table(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_table *t = nftnl_table_alloc();
    if (t == nullptr || nftnl_table_nlmsg_parse(answer, t) < 0) {
        // A failure is recorded and the callback still returns MNL_CB_OK, so that the remaining
        // answers are consumed; the error is looked at once the query is over. The other callbacks
        // do the same.
        r->error = t == nullptr ? ENOMEM : EIO;
        nftnl_table_free(t);
        return MNL_CB_OK;
    }
    r->state.exists = true;
    r->state.handle = nftnl_table_get_u64(t, NFTNL_TABLE_HANDLE);
    std::vector<char> expected;
    if (const int error = mark_bytes(expected))
        r->error = error;
    std::uint32_t len = 0;
    const void *udata = nftnl_table_get_data(t, NFTNL_TABLE_USERDATA, &len);
    r->state.ours =
        nftnl_table_is_set(t, NFTNL_TABLE_USERDATA) && same_bytes(udata, len, expected.data(), expected.size());
    const std::uint32_t flags = nftnl_table_get_u32(t, NFTNL_TABLE_FLAGS);
    r->state.flags = flags;
    const bool owned = (flags & NFT_TABLE_F_OWNER) != 0;
    // The owner is the netlink port of the socket that holds the table, so it is compared with our
    // own port. An owned table with any other port, or with none reported, belongs to someone
    // else.
    r->state.owned_by_us =
        owned && nftnl_table_is_set(t, NFTNL_TABLE_OWNER) && nftnl_table_get_u32(t, NFTNL_TABLE_OWNER) == r->port;
    r->state.owned_by_other = owned && !r->state.owned_by_us;
    // A process that does not own its table works on one that another process left behind
    // persisting as on any other.
    const std::uint32_t ownership = NFT_TABLE_F_OWNER | table_flag_persist;
    // Flags have to match exactly only when this process lays tables it owns; otherwise any flags
    // pass.
    r->state.flags_as_laid = (flags_laid & NFT_TABLE_F_OWNER) == 0 || flags == flags_laid;
    // The only place where `whole` can become true. Ownership and persistence are tolerated, but
    // any other flag, such as dormant, spoils it.
    r->state.whole = r->state.ours && (flags & ~ownership) == 0;
    nftnl_table_free(t);
    return MNL_CB_OK;
}

// Some dumps are not restricted to our table, so the callbacks use this to pass over what belongs
// to other tables. A missing name counts as foreign.
bool from_our_table(const char *table)
{
    return table != nullptr && strcmp(table, table_name) == 0;
}

int on_chain(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_chain *c = nftnl_chain_alloc();
    if (c == nullptr || nftnl_chain_nlmsg_parse(answer, c) < 0) {
        r->error = c == nullptr ? ENOMEM : EIO;
        nftnl_chain_free(c);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_chain_get_str(c, NFTNL_CHAIN_TABLE))) {
        const char *name = nftnl_chain_get_str(c, NFTNL_CHAIN_NAME);
        // Stays false for a chain whose name is not in the layout as well as for a known one with
        // different properties; either way the table is no longer whole.
        bool laid = false;
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (name == nullptr || strcmp(name, chains[i].name) != 0)
                continue;
            const char *type = nftnl_chain_get_str(c, NFTNL_CHAIN_TYPE);
            // The kernel may report the base-chain flag, which is expected here. Any other flag,
            // user data or a device binding means the chain was not laid by put_chain.
            const std::uint32_t flags =
                nftnl_chain_is_set(c, NFTNL_CHAIN_FLAGS) ? nftnl_chain_get_u32(c, NFTNL_CHAIN_FLAGS) : 0;
            laid = type != nullptr && strcmp(type, "nat") == 0 && nftnl_chain_is_set(c, NFTNL_CHAIN_HOOKNUM) &&
                   nftnl_chain_get_u32(c, NFTNL_CHAIN_HOOKNUM) == chains[i].hook &&
                   nftnl_chain_get_s32(c, NFTNL_CHAIN_PRIO) == chains[i].priority &&
                   nftnl_chain_get_u32(c, NFTNL_CHAIN_POLICY) == NF_ACCEPT && (flags & ~NFT_CHAIN_BASE) == 0 &&
                   !nftnl_chain_is_set(c, NFTNL_CHAIN_USERDATA) && !nftnl_chain_is_set(c, NFTNL_CHAIN_DEV);
            // Remembered for rules_as_laid, because a chain that is absent sends no answer and
            // could not be noticed here.
            r->chain_seen[i] = laid;
        }
        if (!laid)
            r->state.whole = false;
    }
    nftnl_chain_free(c);
    return MNL_CB_OK;
}

int count_expression(nftnl_expr *e, void *data)
{
    const char *name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    auto *counters = static_cast<int *>(data);
    *counters += name != nullptr && strcmp(name, "counter") == 0 ? 1 : 100;
    return 0;
}

bool as_laid(nftnl_set *s, const set_layout &l)
{
    // An absent attribute reads as 0, which is how the layout writes a plain set's data type and
    // length, and how size_of writes a set without a limit.
    const auto u32 = [s](std::uint16_t attr) { return nftnl_set_is_set(s, attr) ? nftnl_set_get_u32(s, attr) : 0; };
    int counters = 0;
    (void)nftnl_set_expr_foreach(s, count_expression, &counters);
    const bool map = l.data_type != 0;
    return u32(NFTNL_SET_FLAGS) == l.flags && u32(NFTNL_SET_KEY_TYPE) == l.key_type &&
           u32(NFTNL_SET_KEY_LEN) == l.key_len && u32(NFTNL_SET_DATA_TYPE) == l.data_type &&
           u32(NFTNL_SET_DATA_LEN) == l.data_len && u32(NFTNL_SET_DESC_SIZE) == size_of(l) &&
           !nftnl_set_is_set(s, NFTNL_SET_TIMEOUT) && !nftnl_set_is_set(s, NFTNL_SET_OBJ_TYPE) &&
           counters == (map ? 1 : 0);
}

int on_set(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_set *s = nftnl_set_alloc();
    if (s == nullptr || nftnl_set_nlmsg_parse(answer, s) < 0) {
        r->error = s == nullptr ? ENOMEM : EIO;
        nftnl_set_free(s);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_set_get_str(s, NFTNL_SET_TABLE))) {
        const char *name = nftnl_set_get_str(s, NFTNL_SET_NAME);
        bool laid = false;
        for (int k = 0; k < set_count; ++k) {
            // Both name and layout have to match before the set is marked readable. A set can be
            // readable in a table that is not whole, for instance when someone has added a chain
            // of their own.
            if (name != nullptr && strcmp(name, sets[k].name) == 0 && as_laid(s, sets[k]))
                laid = r->state.readable[k] = true;
        }
        if (!laid)
            r->state.whole = false;
    }
    nftnl_set_free(s);
    return MNL_CB_OK;
}

int on_rule(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_rule *rule = nftnl_rule_alloc();
    if (rule == nullptr || nftnl_rule_nlmsg_parse(answer, rule) < 0) {
        r->error = rule == nullptr ? ENOMEM : EIO;
        nftnl_rule_free(rule);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_rule_get_str(rule, NFTNL_RULE_TABLE))) {
        const char *chain = nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN);
        bool known = false;
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (chain != nullptr && strcmp(chain, chains[i].name) == 0) {
                r->rules[i].push_back(expressions(rule));
                known = true;
            }
        }
        // build_rule attaches no user data, so a rule that carries some, such as an nft comment,
        // is foreign even if its expressions match.
        if (!known || nftnl_rule_is_set(rule, NFTNL_RULE_USERDATA))
            r->state.whole = false;
    }
    nftnl_rule_free(rule);
    return MNL_CB_OK;
}

// Named objects (counters, quotas, ct helpers...) and flowtables are never laid: one in the table is
// foreign.
int on_object(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_obj *o = nftnl_obj_alloc();
    if (o == nullptr || nftnl_obj_nlmsg_parse(answer, o) < 0)
        r->error = o == nullptr ? ENOMEM : EIO;
    else if (from_our_table(nftnl_obj_get_str(o, NFTNL_OBJ_TABLE)))
        r->state.whole = false;
    nftnl_obj_free(o);
    return MNL_CB_OK;
}

int on_flowtable(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_flowtable *f = nftnl_flowtable_alloc();
    if (f == nullptr || nftnl_flowtable_nlmsg_parse(answer, f) < 0)
        r->error = f == nullptr ? ENOMEM : EIO;
    else if (from_our_table(nftnl_flowtable_get_str(f, NFTNL_FLOWTABLE_TABLE)))
        r->state.whole = false;
    nftnl_flowtable_free(f);
    return MNL_CB_OK;
}

// A dump of one kind of object in our table; a table that is not there has none.
int dump(std::uint16_t type, answer_callback callback, read_state &r)
{
    request q;
    if (const int error = netlink_request(q, type, NLM_F_DUMP))
        return error;
    if (type == NFT_MSG_GETSET || type == NFT_MSG_GETRULE) {
        // The kernel answers for this table only.
        if (type == NFT_MSG_GETSET) {
            nftnl_set *s = nftnl_set_alloc();
            if (s == nullptr)
                return ENOMEM;
            nftnl_set_set_str(s, NFTNL_SET_TABLE, table_name);
            nftnl_set_nlmsg_build_payload(q.header, s);
            // The payload now holds copies of the attributes, so the object can be freed before
            // the message is sent. The put functions rely on the same thing.
            nftnl_set_free(s);
        } else {
            nftnl_rule *rule = nftnl_rule_alloc();
            if (rule == nullptr)
                return ENOMEM;
            // Only the table is named, so the rules of all its chains are returned.
            nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, table_name);
            nftnl_rule_nlmsg_build_payload(q.header, rule);
            nftnl_rule_free(rule);
        }
    }
    const int error = netlink_query(q, callback, &r);
    if (error == ENOENT)
        return 0;
    // A failure of the query takes precedence; otherwise an error recorded by a callback is
    // returned, so an answer that could not be parsed does not pass for a complete dump.
    return error != 0 ? error : r.error;
}

// Walks the layout and compares each rule with the next unread one of its chain, so order counts
// within a chain but not between chains. It also returns false when memory runs out while building
// an expected rule.
bool rules_as_laid(const read_state &r)
{
    // The next position to compare in each chain. After a full match it stands at 2, 2 and 5.
    std::size_t at[chain_count] = {};
    for (const rule_layout &l : rules) {
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (strcmp(l.chain, chains[i].name) != 0)
                continue;
            nftnl_rule *built = build_rule(l);
            if (built == nullptr)
                return false;
            const bool same = at[i] < r.rules[i].size() && r.rules[i][at[i]] == expressions(built);
            nftnl_rule_free(built);
            if (!same)
                return false;
            ++at[i];
        }
    }
    // A rule beyond the expected ones was not looked at above; a sixth in postrouting shows only
    // as a size different from 5. This is also where a missing chain is caught.
    for (std::size_t i = 0; i < chain_count; ++i) {
        if (at[i] != r.rules[i].size() || !r.chain_seen[i])
            return false;
    }
    return true;
}

// A table message: by handle for the table that is there (a delete), else by name with the mark
// when `create`, and these flags.
int put_table(batch &b, std::uint16_t type, const table_state *old, std::uint32_t flags, bool create)
{
    nftnl_table *t = nftnl_table_alloc();
    std::vector<char> udata;
    if (t == nullptr || mark_bytes(udata) != 0) {
        nftnl_table_free(t);
        return ENOMEM;
    }
    nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
    if (old != nullptr) {
        // A handle names one particular table, so a delete cannot hit another one created under
        // the same name since the state was read.
        nftnl_table_set_u64(t, NFTNL_TABLE_HANDLE, old->handle);
    } else {
        nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_name);
        nftnl_table_set_u32(t, NFTNL_TABLE_FLAGS, flags);
        if (create)
            nftnl_table_set_data(t, NFTNL_TABLE_USERDATA, udata.data(), static_cast<std::uint32_t>(udata.size()));
    }
    // With both flags the kernel refuses the message if the table already exists. Without them the
    // message changes the flags of the table that is there.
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
    // The id identifies the set within the transaction and has to differ between the sets of one
    // batch.
    nftnl_set_set_u32(s, NFTNL_SET_ID, id);
    nftnl_set_set_u32(s, NFTNL_SET_FLAGS, l.flags);
    nftnl_set_set_u32(s, NFTNL_SET_KEY_TYPE, l.key_type);
    nftnl_set_set_u32(s, NFTNL_SET_KEY_LEN, l.key_len);
    if (l.data_type != 0) {
        nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE, l.data_type);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_LEN, l.data_len);
        // Gives each map element its own counter. Once added, the set owns the expression and
        // frees it, and as_laid requires exactly this one on reading.
        nftnl_expr *counter = nftnl_expr_alloc("counter");
        if (counter == nullptr) {
            nftnl_set_free(s);
            return ENOMEM;
        }
        nftnl_set_add_expr(s, counter);
    }
    if (size_of(l) != 0)
        nftnl_set_set_u32(s, NFTNL_SET_DESC_SIZE, size_of(l));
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
    nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "nat");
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
    nftnl_rule *r = build_rule(l);
    if (r == nullptr)
        return ENOMEM;
    // Appending keeps the order of the batch as the order in the chain, which both the matching
    // and rules_as_laid depend on.
    nlmsghdr *h = batch_message(b, NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
    nftnl_rule_nlmsg_build_payload(h, r);
    nftnl_rule_free(r);
    return batch_next(b) ? 0 : ENOMEM;
}

} // namespace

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

std::size_t key_length(set_kind kind)
{
    return sets[kind].key_len;
}

std::size_t data_length(set_kind kind)
{
    return sets[kind].data_len;
}

// Returns 0 or an errno value. A table that does not exist is a success with `exists` left false.
// Without `structure` the check stops after the table itself.
int read_table_state(table_state &state, bool structure)
{
    // Cleared before anything can fail, so nothing of an earlier reading survives an error.
    state = table_state{};
    read_state r{state, 0, 0, {}, {}};
    if (const int error = netlink_port(r.port))
        return error;
    request q;
    if (const int error = netlink_request(q, NFT_MSG_GETTABLE, NLM_F_ACK))
        return error;
    nftnl_table *t = nftnl_table_alloc();
    if (t == nullptr)
        return ENOMEM;
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_name);
    nftnl_table_nlmsg_build_payload(q.header, t);
    nftnl_table_free(t);
    const int error = netlink_query(q, on_table, &r);
    if (error == ENOENT)
        return 0;
    if (error != 0 || r.error != 0)
        return error != 0 ? error : r.error;
    // A table without our mark is not examined further. When the structure is not asked for,
    // `whole` rests on the mark and the flags alone, and no set is marked readable by this call.
    if (!state.ours || !structure)
        return 0;
    const std::pair<std::uint16_t, answer_callback> dumps[] = {{NFT_MSG_GETCHAIN, on_chain},
                                                               {NFT_MSG_GETSET, on_set},
                                                               {NFT_MSG_GETRULE, on_rule},
                                                               {NFT_MSG_GETOBJ, on_object},
                                                               {NFT_MSG_GETFLOWTABLE, on_flowtable}};
    for (const auto &d : dumps) {
        if (const int e = dump(d.first, d.second, r))
            return e;
    }
    // A set that is missing sends no answer, so on_set cannot withdraw `whole` for it; its unset
    // readable flag does so here.
    for (const bool readable : state.readable)
        state.whole = state.whole && readable;
    state.whole = state.whole && rules_as_laid(r);
    return 0;
}

// Marks the sets readable without asking the kernel, and leaves `whole` as it was. The caller has
// to know by other means that the sets have the expected layout.
void trust_structure(table_state &state)
{
    for (bool &readable : state.readable)
        readable = true;
}

// Replaces whatever table is there: the delete takes its sets, elements, chains and rules along.
// Tables come before sets and chains, and those before rules, because a rule refers to its chain
// and sets by name and they have to exist by then. On an error the batch holds only part of the
// structure.
int lay_structure(batch &b, const table_state &state)
{
    if (state.exists) {
        if (const int error = put_table_delete(b, state))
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

// Changes the flags of the existing table, found by name; its mark is not sent again.
int put_table_flags(batch &b, std::uint32_t flags)
{
    return put_table(b, NFT_MSG_NEWTABLE, nullptr, flags, false);
}

// Needs a state filled by read_table_state with `exists` true, since the handle comes from there.
int put_table_delete(batch &b, const table_state &state)
{
    return put_table(b, NFT_MSG_DELTABLE, &state, 0, false);
}

} // namespace dravelune
