// SPDX-License-Identifier: GPL-2.0-or-later
// What a shared table's changes add to stand other programs' commits.
#include "shared.hpp"

#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace dravelune {
namespace {

// The stamp of the generation a commit under this one makes: the kernel counts every commit once,
// skipping 0.
element stamp_after(std::uint32_t generation)
{
    std::uint32_t next = generation + 1;
    if (next == 0)
        next = 1;
    element el;
    el.key.assign(reinterpret_cast<const char *>(&next), sizeof next);
    return el;
}

// The elements read, in an order of their own, for comparing two reads.
std::vector<std::string> contents_of(const view &v)
{
    std::vector<std::string> all;
    for (int k = 0; k < set_count; ++k) {
        if (holds_records(static_cast<set_kind>(k)))
            continue;
        for (const element &el : v.elements[k])
            all.push_back(std::to_string(k) + ':' + el.key + ':' + el.data);
    }
    std::sort(all.begin(), all.end());
    return all;
}

// Whether the sets agree as the store's changes leave them: no key twice in a set, and every entry
// in "keys" and its flow set, as many keys as entries, and a port map's element for each address
// map's (where the port maps are laid).
bool agrees(const view &v)
{
    std::unordered_set<std::string> seen[set_count];
    for (int k = 0; k < set_count; ++k) {
        for (const element &el : v.elements[k]) {
            if (!seen[k].insert(el.key).second)
                return false;
        }
    }
    std::size_t in_map[set_count] = {};
    for (const listed &l : v.entries) {
        const set_kind set = flow_set_of(map_of(l.e));
        if (seen[set].count(element_of(l.e, set).key) == 0)
            return false;
        ++in_map[map_of(l.e)];
    }
    for (const set_kind map : {set_exact, set_wildcard}) {
        const set_kind port = port_map_of(map);
        if (v.state.readable[port] && v.elements[port].size() != in_map[map])
            return false;
    }
    return v.elements[set_keys].size() == v.entries.size() &&
           v.elements[set_exact].size() + v.elements[set_wildcard].size() == v.entries.size() &&
           v.elements[set_exact_flows].size() + v.elements[set_wildcard_keys].size() == v.entries.size();
}

} // namespace

int read_stamp(view &v)
{
    element stamp;
    const int error = read_element(set_stamp, stamp_after(v.generation - 1).key, stamp);
    if (error != 0 && error != ENOENT)
        return error;
    v.stamped = error == 0;
    return 0;
}

bool generation_checked(const view &v, const read_mode &what)
{
    return !v.owned && v.state.exists && (what.elements || !v.state.whole);
}

int put_stamp(batch &b, const view &v, bool removes)
{
    if (v.owned)
        return 0;
    if (removes) {
        if (const int error = put_flush(b, set_stamp))
            return error;
    }
    return put_elements(b, set_stamp, NFT_MSG_NEWSETELEM, false, {stamp_after(v.generation)});
}

int believe(const view &v, const read_mode &what, doubt &d, int attempt, bool &believed)
{
    believed = true;
    if (what.check == read_mode::as_read || !v.state.exists || v.owned)
        return 0;
    // A batch's generation check cannot tell a dump torn by an aborted batch, which moves no
    // generation.
    std::uint32_t after = v.generation;
    if (what.check == read_mode::consistent_unchanged) {
        if (const int error = netlink_generation(after))
            return error;
    }
    std::vector<std::string> contents = contents_of(v);
    if ((after == v.generation && agrees(v)) || (attempt > 0 && contents == d.before))
        return 0;
    d.before = std::move(contents);
    believed = false;
    return 0;
}

} // namespace dravelune
