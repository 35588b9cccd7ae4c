// SPDX-License-Identifier: GPL-2.0-or-later
// The table read back from the kernel and compared with what the store lays.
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

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "readback.hpp"
#include "rules.hpp"

namespace dravelune {
namespace {

// One expression of a rule: its name, and every attribute libnftnl holds of it, as bytes.
struct expression {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::string>> attributes;
    bool carries_expressions = false; // a set's record with expressions of its own per element, never laid
};
// A rule: its expressions, and its user data (the mark's comment, as laid).
struct rule_read {
    std::vector<expression> expressions;
    bool has_user_data = false;
    std::string user_data;
};

// libnftnl numbers an expression's attributes from NFTNL_EXPR_BASE, in a mask of 32 bits.
constexpr std::uint16_t last_attribute = 31;

void read_expression(nftnl_expr *e, rule_read &rule)
{
    expression x;
    const char *name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    x.name = name != nullptr ? name : "";
    // A quota or a limit evaluated at each record stops the rule while it does not match.
    x.carries_expressions = x.name == "dynset" && (nftnl_expr_is_set(e, NFTNL_EXPR_DYNSET_EXPR) ||
                                                   nftnl_expr_is_set(e, NFTNL_EXPR_DYNSET_EXPRESSIONS));
    for (std::uint16_t a = NFTNL_EXPR_BASE; a <= last_attribute; ++a) {
        if (!nftnl_expr_is_set(e, a))
            continue;
        std::uint32_t len = 0;
        if (const void *data = nftnl_expr_get(e, a, &len))
            x.attributes.emplace_back(a, std::string(static_cast<const char *>(data), len));
    }
    rule.expressions.push_back(std::move(x));
}

// libnftnl calls it: nothing may throw through it.
int on_expression(nftnl_expr *e, void *data) noexcept
{
    try {
        read_expression(e, *static_cast<rule_read *>(data));
        return 0;
    } catch (...) {
        return -1;
    }
}

rule_read read_rule(nftnl_rule *r)
{
    rule_read rule;
    if (nftnl_expr_foreach(r, on_expression, &rule) < 0)
        throw std::bad_alloc();
    std::uint32_t len = 0;
    const void *data = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len);
    rule.has_user_data = nftnl_rule_is_set(r, NFTNL_RULE_USERDATA) && data != nullptr;
    if (rule.has_user_data)
        rule.user_data.assign(static_cast<const char *>(data), len);
    return rule;
}

// Whether a rule read back is the rule laid: its user data exactly the mark, the same expressions
// in the same order, each with every attribute laid at its value (one the kernel leaves out only
// when it is zero). Attributes the kernel reports beyond those laid are not compared, so that a
// newer kernel's dump still reads as the table laid.
bool is_laid(const rule_read &got_rule, const rule_read &laid_rule)
{
    if (got_rule.has_user_data != laid_rule.has_user_data || got_rule.user_data != laid_rule.user_data)
        return false;
    const auto &got = got_rule.expressions;
    const auto &laid = laid_rule.expressions;
    if (got.size() != laid.size())
        return false;
    for (std::size_t i = 0; i < laid.size(); ++i) {
        if (got[i].name != laid[i].name || got[i].carries_expressions != laid[i].carries_expressions)
            return false;
        for (const auto &attribute : laid[i].attributes) {
            const auto &read = got[i].attributes;
            const auto found =
                std::find_if(read.begin(), read.end(), [&](const auto &a) { return a.first == attribute.first; });
            const bool zero = attribute.second.find_first_not_of('\0') == std::string::npos;
            if (found == read.end() ? !zero : found->second != attribute.second)
                return false;
        }
    }
    return true;
}

struct read_state {
    table_state &state;
    std::uint32_t port;
    int error;
    std::vector<rule_read> rules[chain_count];
    bool chain_seen[chain_count];
    bool without_user_data; // the table carries none, as nft 1.0.6 loads it back from its JSON
    std::string rule_mark;
    bool rule_marked; // a rule of the table carries the mark
};

bool same_bytes(const void *a, std::uint32_t a_len, const void *b, std::size_t b_len)
{
    return a != nullptr && a_len == b_len && memcmp(a, b, b_len) == 0;
}

int on_table_of(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_table *t = nftnl_table_alloc();
    if (t == nullptr || nftnl_table_nlmsg_parse(answer, t) < 0) {
        r->error = t == nullptr ? ENOMEM : EIO;
        if (t != nullptr)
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
    r->without_user_data = !nftnl_table_is_set(t, NFTNL_TABLE_USERDATA);
    r->state.ours = !r->without_user_data && same_bytes(udata, len, expected.data(), expected.size());
    const std::uint32_t flags = nftnl_table_get_u32(t, NFTNL_TABLE_FLAGS);
    r->state.flags = flags;
    const bool owned = (flags & NFT_TABLE_F_OWNER) != 0;
    r->state.owned_by_us =
        owned && nftnl_table_is_set(t, NFTNL_TABLE_OWNER) && nftnl_table_get_u32(t, NFTNL_TABLE_OWNER) == r->port;
    r->state.owned_by_other = owned && !r->state.owned_by_us;
    // A process that does not own its table works on one that another process left behind
    // persisting as on any other.
    const std::uint32_t ownership = NFT_TABLE_F_OWNER | table_flag_persist;
    r->state.flags_as_laid = (laid_flags() & NFT_TABLE_F_OWNER) == 0 || flags == laid_flags();
    r->state.whole = r->state.ours && (flags & ~ownership) == 0;
    nftnl_table_free(t);
    return MNL_CB_OK;
}

// libmnl calls it: nothing may throw through it.
int on_table(const nlmsghdr *answer, void *data) noexcept
{
    try {
        return on_table_of(answer, data);
    } catch (...) {
        static_cast<read_state *>(data)->error = ENOMEM;
        return MNL_CB_OK;
    }
}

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
        if (c != nullptr)
            nftnl_chain_free(c);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_chain_get_str(c, NFTNL_CHAIN_TABLE))) {
        const char *name = nftnl_chain_get_str(c, NFTNL_CHAIN_NAME);
        bool laid = false;
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (name == nullptr || strcmp(name, chain_of(i).name) != 0)
                continue;
            const char *type = nftnl_chain_get_str(c, NFTNL_CHAIN_TYPE);
            const std::uint32_t flags =
                nftnl_chain_is_set(c, NFTNL_CHAIN_FLAGS) ? nftnl_chain_get_u32(c, NFTNL_CHAIN_FLAGS) : 0;
            laid = type != nullptr && strcmp(type, chain_of(i).type) == 0 &&
                   nftnl_chain_is_set(c, NFTNL_CHAIN_HOOKNUM) &&
                   nftnl_chain_get_u32(c, NFTNL_CHAIN_HOOKNUM) == chain_of(i).hook &&
                   nftnl_chain_get_s32(c, NFTNL_CHAIN_PRIO) == chain_of(i).priority &&
                   nftnl_chain_get_u32(c, NFTNL_CHAIN_POLICY) == NF_ACCEPT && (flags & ~NFT_CHAIN_BASE) == 0 &&
                   !nftnl_chain_is_set(c, NFTNL_CHAIN_USERDATA) && !nftnl_chain_is_set(c, NFTNL_CHAIN_DEV);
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

enum class set_read { other, laid, old };

// Whether the set is as laid, or an address map as laid before the port went to a map of its own
// (one still read for its entries, in a table that is not whole). Expired elements are collected as
// the kernel does by default: those not yet collected count towards the size as live ones do.
set_read read_as(nftnl_set *s, const set_layout &l)
{
    const auto u32 = [s](std::uint16_t attr) { return nftnl_set_is_set(s, attr) ? nftnl_set_get_u32(s, attr) : 0; };
    const std::uint64_t timeout = nftnl_set_is_set(s, NFTNL_SET_TIMEOUT) ? nftnl_set_get_u64(s, NFTNL_SET_TIMEOUT) : 0;
    int counters = 0;
    (void)nftnl_set_expr_foreach(s, count_expression, &counters);
    if (u32(NFTNL_SET_FLAGS) != l.flags || u32(NFTNL_SET_KEY_TYPE) != l.key_type ||
        u32(NFTNL_SET_KEY_LEN) != l.key_len || u32(NFTNL_SET_DESC_SIZE) != l.size || timeout != l.timeout_ms ||
        u32(NFTNL_SET_GC_INTERVAL) != 0 || nftnl_set_is_set(s, NFTNL_SET_OBJ_TYPE) || counters != (l.counted ? 1 : 0))
        return set_read::other;
    if (u32(NFTNL_SET_DATA_TYPE) == l.data_type && u32(NFTNL_SET_DATA_LEN) == l.data_len)
        return set_read::laid;
    if (l.old_data_type != 0 && u32(NFTNL_SET_DATA_TYPE) == l.old_data_type &&
        u32(NFTNL_SET_DATA_LEN) == l.old_data_len)
        return set_read::old;
    return set_read::other;
}

int on_set(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_set *s = nftnl_set_alloc();
    if (s == nullptr || nftnl_set_nlmsg_parse(answer, s) < 0) {
        r->error = s == nullptr ? ENOMEM : EIO;
        if (s != nullptr)
            nftnl_set_free(s);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_set_get_str(s, NFTNL_SET_TABLE))) {
        const char *name = nftnl_set_get_str(s, NFTNL_SET_NAME);
        bool laid = false;
        for (int k = 0; k < set_count; ++k) {
            if (name == nullptr || strcmp(name, set_name(static_cast<set_kind>(k))) != 0)
                continue;
            const set_read read = read_as(s, layout_of(static_cast<set_kind>(k)));
            r->state.readable[k] = read != set_read::other;
            laid = read == set_read::laid;
        }
        if (!laid)
            r->state.whole = false;
    }
    nftnl_set_free(s);
    return MNL_CB_OK;
}

int on_rule_of(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<read_state *>(data);
    nftnl_rule *rule = nftnl_rule_alloc();
    if (rule == nullptr || nftnl_rule_nlmsg_parse(answer, rule) < 0) {
        r->error = rule == nullptr ? ENOMEM : EIO;
        if (rule != nullptr)
            nftnl_rule_free(rule);
        return MNL_CB_OK;
    }
    if (from_our_table(nftnl_rule_get_str(rule, NFTNL_RULE_TABLE))) {
        const char *chain = nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN);
        rule_read read = read_rule(rule);
        r->rule_marked = r->rule_marked || (read.has_user_data && read.user_data == r->rule_mark);
        bool known = false;
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (chain != nullptr && strcmp(chain, chain_of(i).name) == 0) {
                r->rules[i].push_back(std::move(read));
                known = true;
                break;
            }
        }
        if (!known)
            r->state.whole = false;
    }
    nftnl_rule_free(rule);
    return MNL_CB_OK;
}

// libmnl calls it: nothing may throw through it.
int on_rule(const nlmsghdr *answer, void *data) noexcept
{
    try {
        return on_rule_of(answer, data);
    } catch (...) {
        static_cast<read_state *>(data)->error = ENOMEM;
        return MNL_CB_OK;
    }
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

// A dump of one kind of object in our table; a table that is not there has none. With `whole`, a
// dump that a commit interrupted is dump_interrupted.
int dump(std::uint16_t type, answer_callback callback, read_state &r, bool whole = false)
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
            nftnl_set_free(s);
        } else {
            nftnl_rule *rule = nftnl_rule_alloc();
            if (rule == nullptr)
                return ENOMEM;
            nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, table_name);
            nftnl_rule_nlmsg_build_payload(q.header, rule);
            nftnl_rule_free(rule);
        }
    }
    // The structure only decides whether a change may touch its elements alone: a dump torn by
    // another program's commit at worst lets an add into a table damaged meanwhile, as a damage made
    // just after it would be, or sends a repair whose batch the generation check refuses. Against a
    // writer that commits all the time, no dump would come whole.
    q.ignore_interruption = !whole;
    const int error = netlink_query(q, callback, &r);
    if (error == ENOENT)
        return 0;
    return error != 0 ? error : r.error;
}

// The table by its name, read into the state: 0, ENOENT when there is none, or an errno.
int read_table(read_state &r)
{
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
    return error != 0 ? error : r.error;
}

bool rules_as_laid(const read_state &r)
{
    std::size_t at[chain_count] = {};
    for (std::size_t n = 0; n < rule_count(); ++n) {
        for (std::size_t i = 0; i < chain_count; ++i) {
            if (strcmp(rule_chain(n), chain_of(i).name) != 0)
                continue;
            nftnl_rule *built = build_rule(n);
            if (built == nullptr)
                throw std::bad_alloc();
            bool same = false;
            try {
                same = at[i] < r.rules[i].size() && is_laid(r.rules[i][at[i]], read_rule(built));
            } catch (...) {
                nftnl_rule_free(built);
                throw;
            }
            nftnl_rule_free(built);
            if (!same)
                return false;
            ++at[i];
        }
    }
    for (std::size_t i = 0; i < chain_count; ++i) {
        if (at[i] != r.rules[i].size() || !r.chain_seen[i])
            return false;
    }
    return true;
}

} // namespace

int read_table_state(table_state &state, bool structure)
{
    state = table_state{};
    read_state r{state, 0, 0, {}, {}, false, {}, false};
    if (const int error = netlink_port(r.port))
        return error;
    int error = read_table(r);
    if (error == ENOENT)
        return 0;
    if (error != 0)
        return error;
    bool rules_read = false;
    if (r.without_user_data) {
        // Such a table is ours when one of its rules carries the mark, and never whole, so that the
        // next change lays it again with its comment. The rules are read without a commit between,
        // and the table again after them, so that they are known to be of the table read.
        std::vector<char> mark;
        if ((error = rule_mark_bytes(mark)) != 0)
            return error;
        r.rule_mark.assign(mark.begin(), mark.end());
        if ((error = dump(NFT_MSG_GETRULE, on_rule, r, true)) != 0)
            return error;
        const std::uint64_t handle = state.handle;
        error = read_table(r);
        if (error == ENOENT || (error == 0 && (state.handle != handle || !r.without_user_data)))
            return dump_interrupted;
        if (error != 0)
            return error;
        state.ours = r.rule_marked;
        state.whole = false;
        rules_read = true;
    }
    if (!state.ours || !structure)
        return 0;
    const std::pair<std::uint16_t, answer_callback> dumps[] = {{NFT_MSG_GETCHAIN, on_chain},
                                                               {NFT_MSG_GETSET, on_set},
                                                               {NFT_MSG_GETRULE, on_rule},
                                                               {NFT_MSG_GETOBJ, on_object},
                                                               {NFT_MSG_GETFLOWTABLE, on_flowtable}};
    for (const auto &d : dumps) {
        if (d.first == NFT_MSG_GETRULE && rules_read)
            continue;
        if (const int e = dump(d.first, d.second, r))
            return e;
    }
    for (const bool readable : state.readable)
        state.whole = state.whole && readable;
    state.whole = state.whole && rules_as_laid(r);
    return 0;
}

void trust_structure(table_state &state)
{
    for (bool &readable : state.readable)
        readable = true;
}

} // namespace dravelune
