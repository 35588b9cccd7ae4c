// SPDX-License-Identifier: GPL-2.0-or-later
// The table as the store lays it: its mark, flags, sets, maps, chains and rules, built by libnftnl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlink.hpp"

namespace dravelune {

extern const char table_name[];

// "keys" holds every entry's key and is the capacity: the kernel refuses a duplicate, and an element
// past its size, atomically within the transaction. Each kind of entry has a map of its remote's
// address and one of its port, which forward together. "exact_flows" names each exact entry's
// translated destination and original one together, for the masquerade; "wildcard_keys" holds the
// wildcard entries' keys for the rule that records, in "wildcard_seen", the flows it translates.
// "stamp" holds the ruleset generations that the store's changes made: while the ruleset is still
// of one of them, nothing else has changed the table since. The kernel alone fills "wildcard_seen".
// "removed" and "removed_wildcard" hold, for a while after they went, the keys of TCP entries that
// a change removed while they had flows: a client's stray segments to them are answered with a reset.
enum set_kind {
    set_keys,
    set_exact,
    set_exact_port,
    set_wildcard,
    set_wildcard_port,
    set_exact_flows,
    set_wildcard_keys,
    set_stamp,
    set_wildcard_seen,
    set_removed,
    set_removed_wildcard,
    set_count
};

struct set_layout {
    const char *name;
    std::uint32_t flags;
    std::uint32_t key_type;
    std::uint32_t key_len;
    std::uint32_t data_type; // 0: a plain set
    std::uint32_t data_len;
    std::uint32_t size; // 0: no size
    bool counted;       // its elements carry a counter
    std::uint64_t timeout_ms;
    // The data an address map had before the port went to a map of its own (address, then port):
    // such a map is still read, for its entries, in a table laid then.
    std::uint32_t old_data_type;
    std::uint32_t old_data_len;
};

const set_layout &layout_of(set_kind kind);
const char *set_name(set_kind kind);
// The port map beside an address map, and the set whose element an entry has for its masquerade.
set_kind port_map_of(set_kind map);
set_kind flow_set_of(set_kind map);
// The bytes of the set's key, and of a map's data (0 for a set).
std::size_t key_length(set_kind kind);
std::size_t data_length(set_kind kind);
// The set that holds a removed entry's key for its resets, and whether a set holds the store's own
// records rather than entries (never read as entries, compared, saved or listed).
set_kind removed_set_of(set_kind map);
bool holds_records(set_kind kind);
// How long a removed TCP entry's key is kept for resets, in milliseconds.
std::uint64_t reset_window_ms();

struct chain_layout {
    const char *name;
    const char *type;
    std::uint32_t hook;
    std::int32_t priority;
};

constexpr std::size_t chain_count = 4;
const chain_layout &chain_of(std::size_t i);

// The mark's bytes, as the table's user data holds them, and as each rule's does: 0 or ENOMEM. A
// table loaded back from nft's JSON (nft 1.0.6 prints no table comment) keeps only the rules' mark.
int mark_bytes(std::vector<char> &bytes);
int rule_mark_bytes(std::vector<char> &bytes);

// Linux 6.9's flag that leaves an owned table in place, unowned, when its owner goes; older headers
// lack its name.
constexpr std::uint32_t table_flag_persist = 0x4;

// The flags a table the store lays carries: 0, or NFT_TABLE_F_OWNER (with table_flag_persist) when
// the process owns its table.
void set_laid_flags(std::uint32_t flags);
std::uint32_t laid_flags();

// Lays the whole structure in the batch, after deleting the table of this handle (0: none): 0 or
// ENOMEM.
int lay_structure(batch &b, std::uint64_t handle);

// Creates the bare table, marked, with these flags: 0 or ENOMEM.
int put_new_table(batch &b, std::uint32_t flags);

// Sets these flags on the table that is there (the owner flag adopts an orphaned table): 0 or ENOMEM.
int put_table_flags(batch &b, std::uint32_t flags);

// Deletes the table of this handle with all it holds, which the kernel refuses (EBUSY) while any
// of the sets that hold entries has an element: 0 or ENOMEM.
int put_table_delete_if_empty(batch &b, std::uint64_t handle);

// Deletes the table of this handle: 0 or ENOMEM.
int put_table_delete(batch &b, std::uint64_t handle);

} // namespace dravelune
