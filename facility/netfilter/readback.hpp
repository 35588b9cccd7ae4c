// SPDX-License-Identifier: GPL-2.0-or-later
// The table read back from the kernel and compared with what the store lays.
#pragma once

#include <cstdint>

#include "layout.hpp"

namespace dravelune {

struct table_state {
    bool exists = false;
    bool ours = false;           // it carries the store's mark, or has no user data and a rule that does
    bool whole = false;          // exactly the structure laid, nothing more, nothing less
    bool flags_as_laid = false;  // in a process that owns its table, exactly the flags laid
    bool owned_by_us = false;    // owned by this process's socket: nobody else can change it
    bool owned_by_other = false; // owned by another socket
    std::uint32_t flags = 0;
    bool readable[set_count] = {}; // the set exists with the type laid
    std::uint64_t handle = 0;
};

// Reads the table and, with `structure`, its chains, sets, rules and other objects: 0, an errno, or
// dump_interrupted when a commit came while a table without user data was told ours or not.
int read_table_state(table_state &state, bool structure);

// Takes a marked table's structure as laid, without reading it: for a table that nothing has
// changed since the store's last change.
void trust_structure(table_state &state);

} // namespace dravelune
