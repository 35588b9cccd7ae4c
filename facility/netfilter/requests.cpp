// SPDX-License-Identifier: GPL-2.0-or-later
// Adds, deletes, replaces and reads of the table, each what it decides of one read of the table.
#include "requests.hpp"

#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <tuple>

#include "layout.hpp"
#include "send_limit.hpp"
#include "shared.hpp"
#include "transaction.hpp"
#include "writes.hpp"

namespace dravelune {
namespace {

constexpr std::size_t capacity = max_capacity;

using full_key_t = std::tuple<int, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

std::vector<listed> uncounted(const std::vector<entry> &entries)
{
    std::vector<listed> out;
    out.reserve(entries.size());
    for (const entry &e : entries)
        out.push_back(listed{e, 0, 0});
    return out;
}

full_key_t full_key(const entry &e)
{
    return std::make_tuple(e.protocol, e.local_addr, e.local_port, e.remote_addr, e.remote_port);
}

// These entries, each with the count it has in the table when the table holds it the same.
std::vector<listed> counted_as_held(const std::vector<entry> &entries, const view &v)
{
    std::map<full_key_t, const listed *> held;
    for (const listed &l : v.entries)
        held[full_key(l.e)] = &l;
    std::vector<listed> out = uncounted(entries);
    for (listed &l : out) {
        const auto h = held.find(full_key(l.e));
        if (h != held.end())
            l = *h->second;
    }
    return out;
}

// The add rules against what the table holds: EEXIST before ENOSPC.
int check_adds(const std::vector<entry> &held, const std::vector<entry> &adds)
{
    std::map<std::tuple<int, std::uint32_t, std::uint16_t>, bool> keys;
    for (const entry &e : held)
        keys[{e.protocol, e.local_addr, e.local_port}] = true;
    for (const entry &e : adds) {
        if (!keys.emplace(std::make_tuple(e.protocol, e.local_addr, e.local_port), true).second)
            return EEXIST;
    }
    return keys.size() > capacity ? ENOSPC : 0;
}

// The entry with this key in a whole table, with the elements that stand for it: 0, ENOENT, or
// EILSEQ when "keys" lacks the key of the map's entry, or the port map the address map's key.
int find_entry(const entry &key, listed &found_entry, std::vector<set_kind> &held)
{
    const set_kind map = map_of(key);
    element el, port;
    if (const int error = read_element(map, element_of(key, map).key, el))
        return error;
    const int ported = read_element(port_map_of(map), el.key, port);
    if (ported != 0 && ported != ENOENT)
        return ported;
    entry &found = found_entry.e;
    if (!entry_of(el, ported == 0 ? &port : nullptr, map, found) || !same_key(found, key))
        return ported == 0 ? ENOENT : EILSEQ;
    found_entry.flows = el.packets;
    found_entry.bytes = el.bytes;
    element other;
    const int in_keys = read_element(set_keys, element_of(found, set_keys).key, other);
    if (in_keys != 0)
        return in_keys == ENOENT ? EILSEQ : in_keys;
    held = {set_keys, map, port_map_of(map)};
    const set_kind flows = flow_set_of(map);
    const int error = read_element(flows, element_of(found, flows).key, other);
    if (error == 0)
        held.push_back(flows);
    return error == ENOENT ? 0 : error;
}

// Deletes the table once no entry is left in it, in a transaction of its own that the kernel refuses
// (EBUSY) while a set of entries holds any, at a cost that does not grow with the table: nothing of
// ours stays in the ruleset when the last entry goes. The delete has committed by then: nothing
// that fails here may make it look refused.
void delete_if_empty(std::uint64_t handle) noexcept
{
    batch b;
    try {
        if (batch_open(b, 0, false) != 0)
            return;
        if (put_table_delete_if_empty(b, handle) != 0) {
            batch_discard(b);
            return;
        }
        (void)batch_commit(b);
    } catch (...) {
        batch_discard(b);
    }
}

// The flows of the removed entry, which translated one only if it counted a packet.
decision dropping(const listed &removed)
{
    decision d;
    if (removed.flows != 0)
        d.dropped.push_back(removed.e);
    return d;
}

// Removes the entry's elements from a whole table, found by their keys, without reading the rest.
decision delete_elements(const view &v, const entry &key, batch &b)
{
    listed removed{};
    std::vector<set_kind> held;
    int error = find_entry(key, removed, held);
    if (error == EILSEQ) {
        decision d;
        d.next = decision::to_read_whole;
        return d;
    }
    for (const set_kind k : held) {
        if (error == 0)
            error = put_elements(b, k, NFT_MSG_DELSETELEM, false, {element_of(removed.e, k)});
    }
    if (error == 0)
        error = put_resets(b, {removed});
    if (error == 0)
        error = put_stamp(b, v, true);
    if (error != 0)
        return answering(error);
    decision d = dropping(removed);
    // The entry went meanwhile: read again to tell.
    d.stale = ENOENT;
    return d;
}

// Lays the table read whole without the entry, or deletes it when the entry was its last.
decision delete_from_whole(const view &v, const entry &key, batch &b)
{
    std::vector<listed> kept;
    listed removed{};
    bool found = false;
    for (const listed &l : v.entries) {
        if (same_key(l.e, key)) {
            removed = l;
            found = true;
        } else {
            kept.push_back(l);
        }
    }
    if (!found)
        return answering(ENOENT);
    difference d;
    // A table left without entries stays while it keeps keys for resets; a table deleted needs no
    // stamp.
    int error = 0;
    if (kept.empty() && !keeps_resets(v, {removed}))
        error = put_table_delete(b, v.state.handle);
    else {
        error = v.state.whole ? put_difference(b, v, kept, d) : put_whole_table(b, v, kept);
        if (error == 0)
            error = put_resets(b, {removed});
        if (error == 0)
            error = put_stamp(b, v, v.state.whole);
    }
    return error != 0 ? answering(error) : dropping(removed);
}

} // namespace

// On a table whose structure is whole, stamped or not, only the elements go, without a generation
// check: the kernel refuses a key that is there, whatever else commits meanwhile, as it does for
// `nft add element`. A table that is not whole is read whole and laid again, as is one whose sets
// disagree on a key the add needs.
int add_entries(const std::vector<entry> &adds)
{
    return transact(structure_read, [&](view &v, const read_mode &read, batch &b) {
        const bool elements_only = v.state.exists && v.state.whole && !read.elements;
        std::vector<listed> entries = v.entries;
        if (!elements_only) {
            if (const int refused = check_adds(entries_of(v), adds))
                return answering(refused);
            const std::vector<listed> added = uncounted(adds);
            entries.insert(entries.end(), added.begin(), added.end());
        }
        difference diff;
        int error = 0;
        if (!v.state.exists || !v.state.whole)
            error = put_whole_table(b, v, entries);
        else if (read.elements)
            error = put_difference(b, v, entries, diff);
        else
            error = put_entries(b, uncounted(adds), NFT_MSG_NEWSETELEM);
        if (error == 0)
            error = put_stamp(b, v, diff.removes);
        if (error != 0)
            return answering(error);
        decision d;
        // A key that only one of the sets holds is no entry: the table is read whole, and its sets
        // made to agree.
        d.partial = EEXIST;
        // The table went meanwhile, or, where none was read, one came: its creation is exclusive.
        d.stale = elements_only ? ENOENT : v.state.exists ? 0 : EEXIST;
        return d;
    });
}

int delete_entry(const entry &key)
{
    bool elements_only = false, owned = false;
    std::uint64_t handle = 0;
    const int error = transact(structure_read, [&](view &v, const read_mode &read, batch &b) {
        if (!v.state.exists)
            return answering(ENOENT);
        elements_only = v.state.whole && !read.elements;
        owned = v.owned;
        handle = v.state.handle;
        return elements_only ? delete_elements(v, key, b) : delete_from_whole(v, key, b);
    });
    // A table that its process owns stays while the process keeps it, empty or not: it goes with
    // the process. Elsewhere the table goes with its last entry; trying costs a refused
    // transaction, which the kernel ends only after a grace period.
    if (error == 0 && elements_only && !owned)
        delete_if_empty(handle);
    return error;
}

// A table that does not exist stays so when there are none.
int replace_entries(const std::vector<entry> &entries)
{
    if (const int refused = check_adds({}, entries))
        return refused;
    return transact(read_mode{true, true, read_mode::consistent}, [&](view &v, const read_mode &, batch &b) {
        if (!v.state.exists && entries.empty())
            return answering(0);
        difference diff;
        diff.changes = true;
        int error = 0;
        // The entries whose key goes: an entry whose remote changes keeps translating its packets.
        std::map<std::tuple<int, std::uint32_t, std::uint16_t>, bool> staying;
        for (const entry &e : entries)
            staying[{e.protocol, e.local_addr, e.local_port}] = true;
        std::vector<listed> gone;
        for (const listed &l : v.entries) {
            if (staying.count({l.e.protocol, l.e.local_addr, l.e.local_port}) == 0)
                gone.push_back(l);
        }
        // A table deleted needs no stamp; one left without entries stays while it keeps keys for
        // resets.
        const bool deleted = entries.empty() && !keeps_resets(v, gone);
        if (deleted)
            error = put_table_delete(b, v.state.handle);
        else if (!v.state.exists || !v.state.whole)
            error = put_whole_table(b, v, counted_as_held(entries, v));
        else
            error = put_difference(b, v, uncounted(entries), diff);
        if (error == 0 && !deleted)
            error = put_resets(b, gone);
        // A restore of what the table holds already changes nothing, not even the stamp.
        if (error != 0 || !diff.changes)
            return answering(error);
        // Refused before it is sent, with its cause said, when the socket cannot carry it at once.
        if (const int refused = check_transaction_size(b, std::max<std::size_t>(entries.size(), 1)))
            return answering(refused);
        if (!deleted && (error = put_stamp(b, v, diff.removes)) != 0)
            return answering(error);
        std::map<full_key_t, bool> kept;
        for (const entry &e : entries)
            kept[full_key(e)] = true;
        decision d;
        for (const listed &l : v.entries) {
            if (l.flows != 0 && kept.count(full_key(l.e)) == 0)
                d.dropped.push_back(l.e);
        }
        // A table came meanwhile.
        d.stale = v.state.exists ? 0 : EEXIST;
        return d;
    });
}

// A read is believed when the ruleset's generation was the same before and after it and its sets
// agree (an aborted batch moves no generation, yet can tear a dump), or when it is the same as the
// read before it. An owned table is read once.
int read_entries(view &out)
{
    return read_believed(read_mode{true, true, read_mode::consistent_unchanged}, out);
}

int drop_table()
{
    return transact(read_mode{true, false, read_mode::as_read}, [&](view &v, const read_mode &, batch &b) {
        if (!v.state.exists)
            return answering(0);
        if (v.state.owned_by_other)
            return answering(EBUSY);
        decision d;
        for (const listed &l : v.entries) {
            if (l.flows != 0)
                d.dropped.push_back(l.e);
        }
        if (const int error = put_table_delete(b, v.state.handle))
            return answering(error);
        return d;
    });
}

} // namespace dravelune
