// SPDX-License-Identifier: GPL-2.0-or-later
// The store's requests on the table, each one transaction, the same for an owned table and a shared one.
#pragma once

#include <vector>

#include "table.hpp"
#include "view.hpp"

namespace dravelune {

// Adds these entries: 0, EEXIST, ENOSPC or another errno.
int add_entries(const std::vector<entry> &adds);

// Deletes the entry of this key, then drops its flows: 0, ENOENT or another errno.
int delete_entry(const entry &key);

// Makes the table exactly these entries, then drops the flows of every entry that went or changed
// its remote: 0 or an errno.
int replace_entries(const std::vector<entry> &entries);

// Every entry with its count, as a table that existed: 0 or an errno (EAGAIN when no read that
// can be believed came within the rounds).
int read_entries(view &out);

// Deletes our table with every entry, then drops their flows: 0 (no table, 0 too) or an errno.
int drop_table();

} // namespace dravelune
