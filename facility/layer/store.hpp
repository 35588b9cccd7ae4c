// SPDX-License-Identifier: GPL-2.0-or-later
// The forwarding table's store behind the facility's calls: a file, or the netfilter ruleset.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "table.hpp"

namespace dravelune {

// Whether the facility answers at all in this process (the file store needs its state directory).
bool store_active();

// Whether the caller may use the table at all: 0, or EPERM when it may not. Asked when the control
// socket is created and when the listing is opened.
int store_access();

// Carries out one change as one atomic step: 0, or the errno of the refusal. The rules that need
// the table are the store's: EEXIST before ENOSPC (capacity entries in all) for an add, ENOENT for a
// delete of a missing key; EIO when the store cannot be read or written.
int store_change(const change &c, std::size_t capacity);

// The text of /proc/net/dravelune: 0 or an errno.
int store_listing(std::string &text);

// Every entry, in the listing's order: 0 or an errno.
int store_entries(std::vector<entry> &entries);

// Makes the table exactly these entries (distinct keys, checked with the add rules) in one atomic
// step, so that no reader sees a half-replaced table: 0 or an errno, the table unchanged then.
int store_replace(const std::vector<entry> &entries, std::size_t capacity);

} // namespace dravelune
