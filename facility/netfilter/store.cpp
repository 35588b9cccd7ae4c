// SPDX-License-Identifier: GPL-2.0-or-later
// The forwarding table kept in the netfilter ruleset of the caller's network namespace.
#include <linux/netfilter/nf_tables.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "elements.hpp"
#include "local_routes.hpp"
#include "netfilter.hpp"
#include "netlink.hpp"
#include "store.hpp"
#include "readback.hpp"
#include "send_limit.hpp"
#include "tracked_flows.hpp"

namespace dravelune {
namespace {

constexpr std::size_t capacity = max_capacity;
// A change read under one generation and refused because another committed meanwhile is read
// and tried again; concurrent runs of the tool finish within far fewer rounds.
constexpr int attempts = 200;

const char listing_format[] = "%-5s %-21s %-21s %s\n";
const char forwarding_off[] =
    "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses of this host\n";
const char unowned[] = "the table is not protected from a flush of the ruleset: no keeper owns it (systemctl start "
                       "velkorn, or run velkornd)\n";
const char damaged[] = "the table's rules are missing or damaged: its entries do not forward until the next change\n";
const char localnet_off[] = "net.ipv4.conf.all.route_localnet is 0: entries whose local address is in 127.0.0.0/8 "
                            "forward only to addresses of this host\n";
const char remote_loopback[] = "net.ipv4.conf.all.route_localnet is 0: entries whose remote address is in "
                               "127.0.0.0/8 forward only connections made on this host\n";
const char not_local[] = "entries whose local address is not an address of this host forward nothing until it is "
                         "one\n";
const char unmasqueraded[] = "the set exact_flows lacks the element of %zu entr%s: %s connections from other hosts "
                             "leave with the client's own address until a restore of a saved table (velkorn-save, "
                             "then velkorn-restore) lays it again\n";
const char unmatched[] = "the set wildcard_keys lacks the element of %zu entr%s: %s nothing until a restore of "
                         "a saved table (velkorn-save, then velkorn-restore) lays it again\n";
const char no_entry[] = "the map %s holds %zu element%s that %s no entry yet forward%s: a restore of a saved table "
                        "(velkorn-save, then velkorn-restore) removes %s\n";

// Whether this process keeps the table for others (nft_set_owned was called): the keeper.
bool keeper_process = false;
// Whether this process has read its owned table's structure whole since it took the table: until
// then an owned table may be one an earlier keeper laid in an earlier layout and handed on.
bool owned_structure_read = false;

struct listed {
    entry e;
    std::uint64_t flows; // the packets its map element counted: one per flow it translated
    std::uint64_t bytes;
};

// What a request read, under one generation.
struct view {
    std::uint32_t generation = 0;
    table_state state;
    std::array<std::vector<element>, set_count> elements; // those of the readable sets that were read
    std::vector<listed> entries;                          // the valid entries, in the listing's order
    bool stamped = false;                                 // the table is as the store's last change left it
    bool owned = false; // owned by this process's socket: nobody else changes it, no generation matters
};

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

// A change that removes elements anyway removes the old stamps too.
int put_stamp(batch &b, std::uint32_t generation, bool removes)
{
    if (removes) {
        if (const int error = put_flush(b, set_stamp))
            return error;
    }
    return put_elements(b, set_stamp, NFT_MSG_NEWSETELEM, false, {stamp_after(generation)});
}

// Ends a batch the change has filled (error tells how the filling went): stamps it with the
// generation its commit makes and sends it, or discards it. 0, the kernel's refusal (ERESTART for a
// ruleset that changed since the read), or the filling's error. An owned table needs no stamp.
int stamp_and_commit(batch &b, int error, const view &v, bool removes)
{
    if (error == 0 && !v.owned)
        error = put_stamp(b, v.generation, removes);
    if (error != 0) {
        batch_discard(b);
        return error;
    }
    return batch_commit(b);
}

bool listing_order(const listed &a, const listed &b)
{
    return std::tie(a.e.protocol, a.e.local_addr, a.e.local_port) <
           std::tie(b.e.protocol, b.e.local_addr, b.e.local_port);
}

std::unordered_map<std::string, const element *> by_key(const std::vector<element> &elements)
{
    std::unordered_map<std::string, const element *> found;
    for (const element &el : elements)
        found.emplace(el.key, &el);
    return found;
}

// Reads the structure, and with `contents` the elements: the maps' valid elements whose key is in
// "keys" (when "keys" can be read) are the entries; with `flows` the flow sets' elements too. A table
// that still bears the stamp of the generation now is taken as the store laid it, unread.
int read_view(view &v, bool contents, bool flows)
{
    v = view{};
    if (const int error = netlink_generation(v.generation))
        return error;
    if (const int error = read_table_state(v.state, false))
        return error;
    // In a process that owns its table, a table of other flags is laid again with them.
    v.state.whole = v.state.whole && v.state.flags_as_laid;
    v.owned = v.state.owned_by_us;
    if (v.owned)
        v.stamped = v.state.whole && owned_structure_read;
    else if (v.state.ours && v.state.whole) {
        element stamp;
        const int error = read_element(set_stamp, stamp_after(v.generation - 1).key, stamp);
        if (error != 0 && error != ENOENT)
            return error;
        v.stamped = error == 0;
    }
    if (v.stamped)
        trust_structure(v.state);
    else if (v.state.ours) {
        if (const int error = read_table_state(v.state, true))
            return error;
        v.state.whole = v.state.whole && v.state.flags_as_laid;
        owned_structure_read = owned_structure_read || (v.owned && v.state.whole);
    }
    if (!v.state.exists || !v.state.ours)
        return 0;
    // A table that is not whole is laid again by any change, with the entries read from it.
    if (!v.state.whole)
        contents = flows = true;
    if (!contents)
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

// Waits a little before another round, longer as rounds go by, so that concurrent runs part: each
// process draws its own pauses, and leaves the program's random() alone.
void pause_before(int attempt)
{
    const long most = 20000L * std::min(attempt + 1, 50);
    std::uint64_t draw = 0;
    if (getrandom(&draw, sizeof draw, GRND_NONBLOCK) != sizeof draw)
        draw = static_cast<std::uint64_t>(attempt) * 7919U + static_cast<std::uint64_t>(getpid());
    timespec t{0, static_cast<long>(draw % static_cast<std::uint64_t>(most))};
    (void)nanosleep(&t, nullptr);
}

// A batch that its generation check refused (ERESTART): another change committed since the read,
// which is read again.
bool stale_batch(int committed)
{
    return committed == ERESTART;
}

// A dump that a commit interrupted (NLM_F_DUMP_INTR): the read may be torn, and is read again. A
// signal's EINTR is no such thing: it is the caller's answer.
bool torn_read(int read)
{
    return read == dump_interrupted;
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

// Whether a whole read of our table can be believed: its sets agree and the ruleset is `unchanged`
// since, or it is the same as the read before it (a table whose damage persists). `before` keeps
// this read for the next round.
bool believed(const view &v, std::vector<std::string> &before, int attempt, bool unchanged)
{
    if (!v.state.exists || v.owned)
        return true;
    std::vector<std::string> contents = contents_of(v);
    if ((unchanged && agrees(v)) || (attempt > 0 && contents == before))
        return true;
    before = std::move(contents);
    return false;
}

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

// A removed TCP entry that had flows has clients that may still send: its key is kept for a while,
// in the batch that removes it, so that their next segments are answered with a reset.
bool resets_clients(const listed &l)
{
    return l.e.protocol == IPPROTO_TCP && l.flows != 0;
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

// Whether a table left without entries stays: while it holds keys for resets, kept now or earlier.
bool keeps_resets(const view &v, const std::vector<listed> &removed)
{
    return std::any_of(removed.begin(), removed.end(), resets_clients) || !v.elements[set_removed].empty() ||
           !v.elements[set_removed_wildcard].empty();
}

// Lays the table anew with exactly these entries and their counts, after the one that is there.
// The keys kept for resets go with it, their windows begun again.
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

// Makes a whole table's sets exactly those of these entries: every element that the file and the
// table share stays in place, with its counter.
// What a difference does: whether it changes anything, and whether it removes an element.
struct difference {
    bool changes = false;
    bool removes = false;
};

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
        // An element that has no key of the set's length (a catch-all one) cannot be deleted by its
        // key: its set is flushed and filled again.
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

std::vector<listed> uncounted(const std::vector<entry> &entries)
{
    std::vector<listed> out;
    out.reserve(entries.size());
    for (const entry &e : entries)
        out.push_back(listed{e, 0, 0});
    return out;
}

std::tuple<int, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t> full_key(const entry &e)
{
    return std::make_tuple(e.protocol, e.local_addr, e.local_port, e.remote_addr, e.remote_port);
}

// These entries, each with the count it has in the table when the table holds it the same.
std::vector<listed> counted_as_held(const std::vector<entry> &entries, const view &v)
{
    std::map<std::tuple<int, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, const listed *> held;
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

std::vector<entry> entries_of(const view &v)
{
    std::vector<entry> entries;
    entries.reserve(v.entries.size());
    for (const listed &l : v.entries)
        entries.push_back(l.e);
    return entries;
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

int refused_as(int error)
{
    return error == ENFILE ? ENOSPC : error;
}

// What a request reads before it fills its batch, and how far it believes what it read.
struct reading {
    bool elements = false; // every element, not only the structure (a table not whole is read so anyway)
    bool flows = false;    // the flow sets' elements too
    // Whether the read is believed only when consistent (see believed()), and, for a read that no
    // batch checked against its generation follows, only when the generation is the same after it.
    enum { as_read, consistent, consistent_unchanged } check = as_read;
};

constexpr reading structure_read{};
constexpr reading whole_read{true, true, reading::as_read};

// What a change makes of the view it read: a batch to commit, or an answer without one, and what
// the commit's refusals mean.
struct plan {
    enum { to_commit, to_answer, to_read_whole } next = to_commit;
    int answer = 0;       // the request's answer, when nothing is committed
    bool stamped = true;  // the commit bears the stamp of the generation it makes; a table deleted needs none
    bool removes = false; // the batch removes elements: the old stamps go with them
    // The flows of these entries are dropped after the commit, termination held until they are.
    bool drops = false;
    std::vector<entry> dropped;
    int stale = 0;   // a refusal that says the table changed since the read: read again
    int partial = 0; // a refusal that says the table must be read whole, on a read that was not
};

plan answering(int error)
{
    plan p;
    p.next = plan::to_answer;
    p.answer = error;
    return p;
}

// Commits the filled batch: stamped as the plan says, with the drop of its flows made ready
// before and done after, before any termination signal that came meanwhile acts.
int commit_planned(batch &b, const view &v, const plan &p, flow_drop &drop)
{
    if (!p.drops)
        return p.stamped ? stamp_and_commit(b, 0, v, p.removes) : batch_commit(b);
    // What the drop needs is had before the commit, and termination waits until the drop is done:
    // a flow that cannot be dropped then does not undo the change.
    int error = prepare_drop(drop, p.dropped);
    sigset_t old;
    hold_termination(old);
    try {
        if (p.stamped)
            error = stamp_and_commit(b, error, v, p.removes);
        else
            error = error == 0 ? batch_commit(b) : (batch_discard(b), error);
        if (error == 0)
            (void)finish_drop(drop);
    } catch (...) {
        release_termination(old);
        throw;
    }
    release_termination(old);
    return error;
}

// One change, or one read, as a transaction: reads the table as `what` says, refuses a table that
// is not ours, lets `fill` (plan fill(view &, const reading &, batch &)) fill the batch under that
// read, and commits it. A round whose read was torn or whose batch came too late starts again
// after a pause, up to the bound (then EAGAIN); the answer is 0 exactly when the change committed.
template <typename filler> int transact(reading what, filler fill)
{
    std::vector<std::string> before;
    flow_drop drop;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            pause_before(attempt);
        view v;
        int error = read_view(v, what.elements, what.flows);
        std::uint32_t after = v.generation;
        if (error == 0 && what.check == reading::consistent_unchanged && v.state.exists && !v.owned)
            error = netlink_generation(after);
        if (torn_read(error))
            continue;
        if (error != 0)
            return error;
        if (v.state.exists && !v.state.ours)
            return EBUSY;
        // A batch's generation check cannot tell a dump torn by an aborted batch, which moves no
        // generation.
        if (what.check != reading::as_read && !believed(v, before, attempt, after == v.generation))
            continue;
        batch b;
        plan p;
        try {
            p = fill(v, what, b);
            if (p.next == plan::to_commit)
                error = commit_planned(b, v, p, drop);
        } catch (...) {
            // The caller answers ENOMEM; the batch is not left behind.
            batch_discard(b);
            throw;
        }
        if (p.next != plan::to_commit) {
            batch_discard(b);
            if (p.next == plan::to_answer)
                return p.answer;
            // Read whole, in a round that counts only when the read was whole already.
            if (!what.elements)
                --attempt;
            what = whole_read;
            continue;
        }
        if (stale_batch(error) || (p.stale != 0 && error == p.stale))
            continue;
        if (p.partial != 0 && error == p.partial && !what.elements) {
            what = whole_read;
            --attempt;
            continue;
        }
        return refused_as(error);
    }
    return EAGAIN;
}

// Adds entries in one transaction. On a table whose structure is whole, stamped or not, only the
// elements go, without a generation check: the kernel refuses a key that is there, whatever else
// commits meanwhile, as it does for `nft add element`. A table that is not whole is read whole and
// laid again, as is one whose sets disagree on a key the add needs.
int add_entries(const std::vector<entry> &adds)
{
    return transact(structure_read, [&](view &v, const reading &read, batch &b) {
        const bool elements_only = v.state.exists && v.state.whole && !read.elements;
        std::vector<listed> entries = v.entries;
        if (!elements_only) {
            if (const int refused = check_adds(entries_of(v), adds))
                return answering(refused);
            const std::vector<listed> added = uncounted(adds);
            entries.insert(entries.end(), added.begin(), added.end());
        }
        // A batch that lays the table from nothing creates it exclusively: no generation check needed.
        if (const int failed = batch_open(b, v.generation, !v.owned && v.state.exists && !elements_only))
            return answering(failed);
        difference d;
        int error = 0;
        if (!v.state.exists || !v.state.whole)
            error = put_whole_table(b, v, entries);
        else if (read.elements)
            error = put_difference(b, v, entries, d);
        else
            error = put_entries(b, uncounted(adds), NFT_MSG_NEWSETELEM);
        if (error != 0)
            return answering(error);
        plan p;
        p.removes = d.removes;
        // A key that only one of the sets holds is no entry: the table is read whole, and its sets
        // made to agree.
        p.partial = EEXIST;
        // The table went meanwhile, or, where none was read, one came: its creation is exclusive.
        p.stale = elements_only ? ENOENT : v.state.exists ? 0 : EEXIST;
        return p;
    });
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

// Deletes the entry of this key, then drops its flows. An entry that counted no packet translated
// no flow.
int delete_entry(const entry &key)
{
    bool elements_only = false, owned = false;
    std::uint64_t handle = 0;
    const int error = transact(structure_read, [&](view &v, const reading &read, batch &b) {
        if (!v.state.exists)
            return answering(ENOENT);
        elements_only = v.state.whole && !read.elements;
        owned = v.owned;
        handle = v.state.handle;
        plan p;
        p.drops = true;
        p.removes = v.state.whole;
        listed removed{};
        int error = 0;
        if (elements_only) {
            std::vector<set_kind> held;
            error = find_entry(key, removed, held);
            if (error == EILSEQ) {
                p.next = plan::to_read_whole;
                return p;
            }
            if (error != 0 || (error = batch_open(b, v.generation, false)) != 0)
                return answering(error);
            for (const set_kind k : held) {
                if (error == 0)
                    error = put_elements(b, k, NFT_MSG_DELSETELEM, false, {element_of(removed.e, k)});
            }
            if (error == 0)
                error = put_resets(b, {removed});
            // The entry went meanwhile: read again to tell.
            p.stale = ENOENT;
        } else {
            std::vector<listed> kept;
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
            if ((error = batch_open(b, v.generation, !v.owned)) != 0)
                return answering(error);
            difference d;
            // A delete on a table laid anew removes from no set of it; a table deleted needs no stamp.
            // A table left without entries stays while it keeps keys for resets.
            const bool deleted = kept.empty() && !keeps_resets(v, {removed});
            p.stamped = !deleted;
            if (deleted)
                error = put_table_delete(b, v.state.handle);
            else
                error = v.state.whole ? put_difference(b, v, kept, d) : put_whole_table(b, v, kept);
            if (error == 0 && !deleted)
                error = put_resets(b, {removed});
        }
        if (error != 0)
            return answering(error);
        if (removed.flows != 0)
            p.dropped.push_back(removed.e);
        return p;
    });
    // A table that its process owns stays while the process keeps it, empty or not: it goes with
    // the process. Elsewhere the table goes with its last entry; trying costs a refused
    // transaction, which the kernel ends only after a grace period.
    if (error == 0 && elements_only && !owned)
        delete_if_empty(handle);
    return error;
}

// Makes the table exactly these entries in one transaction; a table that does not exist stays so
// when there are none. Then drops the flows of every entry that went or changed its remote, before
// any termination signal that came meanwhile acts.
int replace_entries(const std::vector<entry> &entries)
{
    if (const int refused = check_adds({}, entries))
        return refused;
    return transact(reading{true, true, reading::consistent}, [&](view &v, const reading &, batch &b) {
        if (!v.state.exists && entries.empty())
            return answering(0);
        if (const int error = batch_open(b, v.generation, !v.owned && v.state.exists))
            return answering(error);
        plan p;
        difference d;
        d.changes = true;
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
        p.stamped = !deleted;
        if (deleted)
            error = put_table_delete(b, v.state.handle);
        else if (!v.state.exists || !v.state.whole)
            error = put_whole_table(b, v, counted_as_held(entries, v));
        else
            error = put_difference(b, v, uncounted(entries), d);
        if (error == 0 && !deleted)
            error = put_resets(b, gone);
        // A restore of what the table holds already changes nothing, not even the stamp.
        if (error != 0 || !d.changes)
            return answering(error);
        // Refused before it is sent, with its cause said, when the socket cannot carry it at once.
        if (const int refused = check_transaction_size(b, std::max<std::size_t>(entries.size(), 1)))
            return answering(refused);
        p.removes = d.removes;
        std::map<std::tuple<int, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, bool> kept;
        for (const entry &e : entries)
            kept[full_key(e)] = true;
        p.drops = true;
        for (const listed &l : v.entries) {
            if (l.flows != 0 && kept.count(full_key(l.e)) == 0)
                p.dropped.push_back(l.e);
        }
        // A table came meanwhile.
        p.stale = v.state.exists ? 0 : EEXIST;
        return p;
    });
}

// Whether the setting at this path is 0: 0 or an errno, a file that cannot be opened for want of
// descriptors an errno too, so that no line of the listing goes missing unsaid.
int reads_zero(const char *path, bool &zero)
{
    zero = false;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? errno : 0;
    zero = fgetc(f) == '0';
    (void)fclose(f);
    return 0;
}

// Every entry with its count, as a table that existed: 0 or an errno (EAGAIN when no whole read
// came within the rounds). A read is believed when the ruleset's generation was the same before and
// after it and its sets agree (an aborted batch moves no generation, yet can tear a dump), or when
// it is the same as the read before it: a table whose damage persists, or one read across another
// program's commits that left it alone. An owned table is read once.
int read_entries(view &out)
{
    return transact(reading{true, true, reading::consistent_unchanged}, [&](view &v, const reading &, batch &) {
        out = std::move(v);
        return answering(0);
    });
}

int listing(std::string &text)
{
    view v;
    if (const int error = read_entries(v))
        return error;
    char line[256];
    int n = snprintf(line, sizeof line, listing_format, "proto", "local", "remote", "connections");
    text.assign(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    bool local_loopback = false, remote_in_loopback = false, exact = false;
    std::size_t counted[set_count] = {};
    for (const listed &l : v.entries) {
        n = snprintf(line, sizeof line, listing_format, protocol_name(l.e.protocol),
                     endpoint_text(l.e.local_addr, l.e.local_port).c_str(),
                     endpoint_text(l.e.remote_addr, l.e.remote_port).c_str(), std::to_string(l.flows).c_str());
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
        local_loopback = local_loopback || l.e.local_addr >> 24U == 127;
        remote_in_loopback = remote_in_loopback || l.e.remote_addr >> 24U == 127;
        exact = exact || l.e.local_addr != 0;
        ++counted[map_of(l.e)];
    }
    bool zero = false;
    if (const int error = reads_zero("/proc/sys/net/ipv4/ip_forward", zero))
        return error;
    if (zero)
        text += forwarding_off;
    // A keeper's own listing never says it: it keeps the table, owned or shared.
    if (v.state.exists && !keeper_process && (v.state.flags & NFT_TABLE_F_OWNER) == 0)
        text += unowned;
    if (v.state.exists && !v.state.whole)
        text += damaged;
    if (local_loopback || remote_in_loopback) {
        if (const int error = reads_zero("/proc/sys/net/ipv4/conf/all/route_localnet", zero))
            return error;
        if (zero && local_loopback)
            text += localnet_off;
        if (zero && remote_in_loopback)
            text += remote_loopback;
    }
    if (exact) {
        // The local routes are what the translation's `fib daddr type local` consults.
        std::vector<address_block> local;
        if (const int error = read_local_routes(local))
            return error;
        const bool foreign = std::any_of(v.entries.begin(), v.entries.end(), [&](const listed &l) {
            return l.e.local_addr != 0 && l.e.local_addr >> 24U != 127 && !is_local(local, l.e.local_addr);
        });
        if (foreign)
            text += not_local;
    }
    // An entry whose companion in its flow set is missing is listed, yet does not work as it says.
    for (const set_kind map : {set_exact, set_wildcard}) {
        const set_kind flows = flow_set_of(map);
        if (!v.state.readable[flows])
            continue;
        std::unordered_set<std::string> held;
        for (const element &el : v.elements[flows])
            held.insert(el.key);
        const std::size_t missing =
            static_cast<std::size_t>(std::count_if(v.entries.begin(), v.entries.end(), [&](const listed &l) {
                return map_of(l.e) == map && held.count(element_of(l.e, flows).key) == 0;
            }));
        if (missing == 0)
            continue;
        const bool one = missing == 1;
        n = snprintf(line, sizeof line, map == set_exact ? unmasqueraded : unmatched, missing, one ? "y" : "ies",
                     map == set_exact ? (one ? "its" : "their") : (one ? "it forwards" : "they forward"));
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // What forwards in our maps without being an entry: a catch-all element, a key that "keys" lacks,
    // anything the store does not read as an entry.
    for (const set_kind map : {set_exact, set_wildcard}) {
        // An address forwards only with its port.
        const std::unordered_map<std::string, const element *> ports = by_key(v.elements[port_map_of(map)]);
        const std::size_t forwarding = static_cast<std::size_t>(
            std::count_if(v.elements[map].begin(), v.elements[map].end(), [&](const element &el) {
                return el.data.size() != data_length(map) || ports.count(el.key) != 0;
            }));
        const std::size_t odd = forwarding - counted[map];
        if (odd == 0)
            continue;
        const bool one = odd == 1;
        n = snprintf(line, sizeof line, no_entry, set_name(map), odd, one ? "" : "s", one ? "is" : "are",
                     one ? "s" : "", one ? "it" : "them");
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return 0;
}

// Creates and deletes the table in one batch that cannot commit (its last message deletes a table
// by a handle the kernel never gives), to learn whether the kernel takes these flags: 0 when it
// does, EOPNOTSUPP or EINVAL when it lacks them, or the errno of another refusal.
int try_flags(std::uint32_t flags)
{
    batch b;
    if (const int error = batch_open(b, 0, false))
        return error;
    int error = put_new_table(b, flags);
    if (error == 0)
        error = put_table_delete(b, 0);
    if (error != 0) {
        batch_discard(b);
        return error;
    }
    error = batch_commit(b);
    return error == ENOENT ? 0 : error;
}

bool lacks(int error)
{
    return error == EOPNOTSUPP || error == EINVAL;
}

// The flags this kernel takes of those wanted, each one it lacks said in the notice.
std::uint32_t fewer_flags(std::uint32_t flags, std::string &notice)
{
    if ((flags & table_flag_persist) != 0) {
        notice += "the kernel keeps no table after its owner (it lacks NFT_TABLE_F_PERSIST): the table goes "
                  "when its owner does\n";
        return flags & ~table_flag_persist;
    }
    notice += "the kernel lets no socket own a table (it lacks NFT_TABLE_F_OWNER): other programs can change "
              "the table\n";
    return 0;
}

// Sets the owner flag on an orphaned table: 0 when it committed.
int adopt(std::uint32_t generation, std::uint32_t flags)
{
    batch b;
    if (const int error = batch_open(b, generation, true))
        return error;
    if (const int error = put_table_flags(b, flags)) {
        batch_discard(b);
        return error;
    }
    return batch_commit(b);
}

// Lays the table again with the flags laid, every entry kept with its counter: 0 when it committed.
int lay_owned(view &v)
{
    if (const int error = read_view(v, true, true))
        return error;
    batch b;
    if (const int error = batch_open(b, v.generation, !v.owned))
        return error;
    return stamp_and_commit(b, put_whole_table(b, v, v.entries), v, true);
}

// The table as this process's own: adopted with its flags where the kernel allows, else laid
// again owned, with every entry and its counter, in one batch.
int take_table(std::string &notice)
{
    notice.clear();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            pause_before(attempt);
        const std::uint32_t flags = laid_flags();
        if ((flags & NFT_TABLE_F_OWNER) == 0)
            return 0;
        view v;
        int error = netlink_generation(v.generation);
        if (error == 0)
            error = read_table_state(v.state, true);
        if (torn_read(error))
            continue;
        if (error != 0)
            return error;
        if (v.state.exists && (!v.state.ours || v.state.owned_by_other))
            return EBUSY;
        if (v.state.owned_by_us && v.state.whole && v.state.flags_as_laid) {
            owned_structure_read = true;
            return 0;
        }
        if (!v.state.exists && (error = try_flags(flags)) == EEXIST)
            continue; // a table came meanwhile
        else if (v.state.whole && !v.state.owned_by_us)
            error = adopt(v.generation, flags);
        // Only an orphaned table takes an owner: any other is laid again owned.
        if (v.state.exists && (!v.state.whole || v.state.owned_by_us || lacks(error) || error == EPERM))
            error = lay_owned(v);
        if (lacks(error)) {
            set_laid_flags(fewer_flags(flags, notice));
            --attempt;
            continue;
        }
        // The relaying reads the elements, and commits under that read.
        if (torn_read(error) || stale_batch(error))
            continue;
        if (error != 0 || !v.state.exists)
            return error;
        // Read again, to see it owned.
    }
    return EAGAIN;
}

// Deletes our table with every entry, then drops their flows.
int drop_table()
{
    return transact(reading{true, false, reading::as_read}, [&](view &v, const reading &, batch &b) {
        if (!v.state.exists)
            return answering(0);
        if (v.state.owned_by_other)
            return answering(EBUSY);
        plan p;
        p.stamped = false;
        p.drops = true;
        for (const listed &l : v.entries) {
            if (l.flows != 0)
                p.dropped.push_back(l.e);
        }
        if (const int error = batch_open(b, v.generation, !v.owned))
            return answering(error);
        if (const int error = put_table_delete(b, v.state.handle))
            return answering(error);
        return p;
    });
}

// A store call's answer: memory that runs out in the store is an errno for the caller, never the
// end of the process that loaded the store.
template <typename call> int answered(call c)
{
    try {
        const int error = c();
        return error == dump_interrupted ? EAGAIN : error;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

} // namespace

bool store_active()
{
    return true;
}

// The kernel asks CAP_NET_ADMIN of every request, a reading of the generation too; the socket it
// opens is the one the change then uses.
int store_access()
{
    return answered([] {
        std::uint32_t generation = 0;
        const int error = netlink_generation(generation);
        return error == EPERM || error == ENOMEM ? error : 0;
    });
}

// The kernel's set size is the capacity here; a smaller one is the file store's testing aid.
int store_change(const change &c, std::size_t /*capacity*/)
{
    return answered([&] {
        if (c.option == opt_add)
            return add_entries({c.e});
        if (c.option == opt_delete)
            return delete_entry(c.e);
        return replace_entries({});
    });
}

int store_listing(std::string &text)
{
    return answered([&] { return listing(text); });
}

int store_entries(std::vector<entry> &entries)
{
    return answered([&] {
        view v;
        entries.clear();
        if (const int error = read_entries(v))
            return error;
        entries = entries_of(v);
        return 0;
    });
}

int store_replace(const std::vector<entry> &entries, std::size_t /*capacity*/)
{
    return answered([&] { return replace_entries(entries); });
}

void nft_set_owned(bool owned, bool persist)
{
    keeper_process = true;
    set_laid_flags(owned ? NFT_TABLE_F_OWNER | (persist ? table_flag_persist : 0) : 0);
}

int nft_take_table(std::string &notice)
{
    return answered([&] { return take_table(notice); });
}

int nft_netlink_fd()
{
    try {
        return netlink_fd();
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int nft_adopt_netlink_fd(int fd)
{
    return answered([&] { return netlink_adopt_fd(fd); });
}

int nft_drop_table()
{
    return answered([&] { return drop_table(); });
}

} // namespace dravelune
