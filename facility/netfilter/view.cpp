// SPDX-License-Identifier: GPL-2.0-or-later
// The table read as one view: its structure, and the entries its sets hold.
#include "view.hpp"

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <unordered_set>

#include "netlink.hpp"
#include "owned.hpp"
#include "shared.hpp"

namespace dravelune {
namespace {

bool listing_order(const listed &a, const listed &b)
{
    return std::tie(a.e.protocol, a.e.local_addr, a.e.local_port) <
           std::tie(b.e.protocol, b.e.local_addr, b.e.local_port);
}

// Whether the structure read without its objects is known as laid: an owned table's once this
// process read it whole, a shared one's while it bears the stamp of the generation now.
int known_as_laid(view &v)
{
    if (v.owned) {
        v.stamped = v.state.whole && owned_structure_known();
        return 0;
    }
    if (!v.state.ours || !v.state.whole)
        return 0;
    return read_stamp(v);
}

int read_structure(view &v)
{
    if (const int error = netlink_generation(v.generation))
        return error;
    if (const int error = read_table_state(v.state, false))
        return error;
    // In a process that owns its table, a table of other flags is laid again with them.
    v.state.whole = v.state.whole && v.state.flags_as_laid;
    v.owned = v.state.owned_by_us;
    if (const int error = known_as_laid(v))
        return error;
    if (v.stamped) {
        trust_structure(v.state);
        return 0;
    }
    if (!v.state.ours)
        return 0;
    if (const int error = read_table_state(v.state, true))
        return error;
    v.state.whole = v.state.whole && v.state.flags_as_laid;
    if (v.owned && v.state.whole)
        owned_structure_seen();
    return 0;
}

} // namespace

std::unordered_map<std::string, const element *> by_key(const std::vector<element> &elements)
{
    std::unordered_map<std::string, const element *> found;
    for (const element &el : elements)
        found.emplace(el.key, &el);
    return found;
}

std::vector<entry> entries_of(const view &v)
{
    std::vector<entry> entries;
    entries.reserve(v.entries.size());
    for (const listed &l : v.entries)
        entries.push_back(l.e);
    return entries;
}

int read_view(view &v, const read_mode &what)
{
    v = view{};
    if (const int error = read_structure(v))
        return error;
    if (!v.state.exists || !v.state.ours)
        return 0;
    // A table that is not whole is laid again by any change, with the entries read from it.
    const bool flows = what.flows || !v.state.whole;
    if (!what.elements && v.state.whole)
        return 0;
    for (int k = 0; k < set_count; ++k) {
        const auto kind = static_cast<set_kind>(k);
        // The kernel's records of the flows the wildcard rule translated are never entries.
        if (!v.state.readable[k] || kind == set_wildcard_seen ||
            (!flows && (kind == set_exact_flows || kind == set_wildcard_keys)))
            continue;
        // A set of a table read a moment ago that is gone went with its table since: read again.
        if (const int error = read_elements(kind, v.elements[k], v.owned))
            return error == ENOENT && !v.owned ? dump_interrupted : error;
    }
    std::unordered_set<std::string> keys;
    for (const element &el : v.elements[set_keys])
        keys.insert(el.key);
    for (const set_kind map : {set_exact, set_wildcard}) {
        const std::unordered_map<std::string, const element *> ports = by_key(v.elements[port_map_of(map)]);
        for (const element &el : v.elements[map]) {
            listed l{};
            const auto port = ports.find(el.key);
            if (entry_of(el, port != ports.end() ? port->second : nullptr, map, l.e) &&
                (!v.state.readable[set_keys] || keys.count(element_of(l.e, set_keys).key) != 0)) {
                l.flows = el.packets;
                l.bytes = el.bytes;
                v.entries.push_back(l);
            }
        }
    }
    std::sort(v.entries.begin(), v.entries.end(), listing_order);
    return 0;
}

} // namespace dravelune
