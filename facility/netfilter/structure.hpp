// SPDX-License-Identifier: GPL-2.0-or-later
// The table's structure as the store lays it: its mark, sets, maps, chains and rules, read back and compared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netlink.hpp"

namespace dravelune {

extern const char table_name[];

// "keys" holds every entry's key and is the capacity: the kernel refuses a duplicate, and an element
// past its size, atomically within the transaction. The maps forward; the flow sets name each
// entry's original and translated destination together, for the masquerade. "stamp" holds the
// ruleset generations that the store's changes made: while the ruleset is still of the one its last
// change made, nothing else has changed the table since.
enum set_kind { set_keys, set_exact, set_wildcard, set_exact_flows, set_wildcard_flows, set_stamp, set_count };

const char *set_name(set_kind kind);
// The bytes of the set's key, and of a map's data (0 for a set).
std::size_t key_length(set_kind kind);
std::size_t data_length(set_kind kind);

// Linux 6.9's flag that leaves an owned table in place, unowned, when its owner goes; older headers
// lack its name.
constexpr std::uint32_t table_flag_persist = 0x4;

// The flags a table the store lays carries: 0, or NFT_TABLE_F_OWNER (with table_flag_persist) when
// the process owns its table.
void set_laid_flags(std::uint32_t flags);
std::uint32_t laid_flags();

struct table_state {
    bool exists = false;
    bool ours = false;           // it carries the store's mark
    bool whole = false;          // exactly the structure laid, nothing more, nothing less
    bool flags_as_laid = false;  // in a process that owns its table, exactly the flags laid
    bool owned_by_us = false;    // owned by this process's socket: nobody else can change it
    bool owned_by_other = false; // owned by another socket
    std::uint32_t flags = 0;
    bool readable[set_count] = {}; // the set exists with the type laid
    std::uint64_t handle = 0;
};

// Reads the table and, with `structure`, its chains, sets, rules and other objects: 0 or an errno
// (EINTR: the ruleset changed meanwhile).
int read_table_state(table_state &state, bool structure);

// Takes a marked table's structure as laid, without reading it: for a table that nothing has
// changed since the store's last change.
void trust_structure(table_state &state);

// Lays the whole structure in the batch, after deleting the table that is there: 0 or ENOMEM.
int lay_structure(batch &b, const table_state &state);

// Creates the bare table, marked, with these flags: 0 or ENOMEM.
int put_new_table(batch &b, std::uint32_t flags);

// Sets these flags on the table that is there (the owner flag adopts an orphaned table): 0 or ENOMEM.
int put_table_flags(batch &b, std::uint32_t flags);

// Deletes the table that is there, by its handle: 0 or ENOMEM.
int put_table_delete(batch &b, const table_state &state);

} // namespace dravelune
