// SPDX-License-Identifier: GPL-2.0-or-later
// The batch's messages that lay entries, keys for resets, and whole tables.
#include "writes.hpp"

#include <linux/netfilter/nf_tables.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace dravelune {
namespace {

// A removed TCP entry that had flows has clients that may still send.
bool resets_clients(const listed &l)
{
    return l.e.protocol == IPPROTO_TCP && l.flows != 0;
}

} // namespace

int put_entries(batch &b, const std::vector<listed> &entries, std::uint16_t type)
{
    std::vector<element> by_set[set_count];
    for (const listed &l : entries) {
        const entry &e = l.e;
        const set_kind map = map_of(e);
        by_set[set_keys].push_back(element_of(e, set_keys));
        element counted = element_of(e, map);
        counted.packets = l.flows;
        counted.bytes = l.bytes;
        by_set[map].push_back(counted);
        for (const set_kind k : {port_map_of(map), flow_set_of(map)})
            by_set[k].push_back(element_of(e, k));
    }
    // "keys" first: a duplicate or a full table is refused by it, EEXIST before ENOSPC.
    for (int k = 0; k < set_count; ++k) {
        const bool exclusive =
            k == set_keys || k == set_exact || k == set_exact_port || k == set_wildcard || k == set_wildcard_port;
        if (const int error = put_elements(b, static_cast<set_kind>(k), type, exclusive, by_set[k]))
            return error;
    }
    return 0;
}

int put_resets(batch &b, const std::vector<listed> &removed)
{
    std::vector<element> by_set[set_count];
    for (const listed &l : removed) {
        if (resets_clients(l)) {
            const set_kind kind = removed_set_of(map_of(l.e));
            by_set[kind].push_back(element_of(l.e, kind));
        }
    }
    for (const set_kind kind : {set_removed, set_removed_wildcard}) {
        if (const int error = put_elements(b, kind, NFT_MSG_NEWSETELEM, false, by_set[kind]))
            return error;
    }
    return 0;
}

bool keeps_resets(const view &v, const std::vector<listed> &removed)
{
    return std::any_of(removed.begin(), removed.end(), resets_clients) || !v.elements[set_removed].empty() ||
           !v.elements[set_removed_wildcard].empty();
}

int put_whole_table(batch &b, const view &v, const std::vector<listed> &entries)
{
    if (const int error = lay_structure(b, v.state.exists ? v.state.handle : 0))
        return error;
    for (const set_kind kind : {set_removed, set_removed_wildcard}) {
        std::vector<element> kept;
        for (const element &el : v.elements[kind]) {
            if (el.key.size() == key_length(kind))
                kept.push_back(element{el.key, {}, 0, 0});
        }
        if (const int error = put_elements(b, kind, NFT_MSG_NEWSETELEM, false, kept))
            return error;
    }
    return put_entries(b, entries, NFT_MSG_NEWSETELEM);
}

int put_difference(batch &b, const view &v, const std::vector<listed> &entries, difference &d)
{
    d = difference{};
    std::unordered_map<std::string, std::string> wanted[set_count];
    for (const listed &l : entries) {
        const entry &e = l.e;
        const set_kind map = map_of(e);
        for (const set_kind k : {set_keys, map, port_map_of(map), flow_set_of(map)}) {
            element el = element_of(e, k);
            wanted[k][el.key] = el.data;
        }
    }
    std::vector<element> removed[set_count], added[set_count];
    bool keeps[set_count] = {};
    for (int k = 0; k < set_stamp; ++k) {
        // An element that has no key of the set's length (a catch-all one, which only another
        // program lays) cannot be deleted by its key: its set is flushed and filled again.
        const auto kind = static_cast<set_kind>(k);
        const bool odd = std::any_of(v.elements[k].begin(), v.elements[k].end(),
                                     [&](const element &el) { return el.key.size() != key_length(kind); });
        for (const element &el : v.elements[k]) {
            const auto w = odd ? wanted[k].end() : wanted[k].find(el.key);
            if (w != wanted[k].end() && w->second == el.data) {
                wanted[k].erase(w);
                keeps[k] = true;
            } else {
                removed[k].push_back(element{el.key, {}, 0, 0});
            }
        }
        // A set flushed and filled again keeps its entries' counters.
        std::unordered_map<std::string, const element *> held;
        if (odd) {
            for (const element &el : v.elements[k])
                held[el.key] = &el;
        }
        for (const auto &w : wanted[k]) {
            const auto h = held.find(w.first);
            const bool same = h != held.end() && h->second->data == w.second;
            added[k].push_back(element{w.first, w.second, same ? h->second->packets : 0, same ? h->second->bytes : 0});
        }
        d.removes = d.removes || !removed[k].empty();
        d.changes = d.changes || !removed[k].empty() || !added[k].empty();
    }
    // A set that keeps none of its elements is flushed: one message where there would be one
    // element each.
    for (int k = 0; k < set_count; ++k) {
        const auto kind = static_cast<set_kind>(k);
        if (removed[k].empty())
            continue;
        if (const int error =
                keeps[k] ? put_elements(b, kind, NFT_MSG_DELSETELEM, false, removed[k]) : put_flush(b, kind))
            return error;
    }
    for (int k = 0; k < set_count; ++k) {
        if (const int error = put_elements(b, static_cast<set_kind>(k), NFT_MSG_NEWSETELEM, true, added[k]))
            return error;
    }
    return 0;
}

} // namespace dravelune
