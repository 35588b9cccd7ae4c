// SPDX-License-Identifier: GPL-2.0-or-later
// The messages a change puts in its batch: entries, the keys kept for resets, a table laid anew,
// and the difference between what a table holds and what it is to hold.
#pragma once

#include <cstdint>
#include <vector>

#include "netlink.hpp"
#include "view.hpp"

namespace dravelune {

// Adds (NFT_MSG_NEWSETELEM) the entries' elements to every set they have one in, each map's with
// the entry's counts; "keys" first, so that a duplicate or a full table is refused by it, EEXIST
// before ENOSPC. 0 or ENOMEM.
int put_entries(batch &b, const std::vector<listed> &entries, std::uint16_t type);

// Keeps the keys of the removed TCP entries that had flows for a while, so that their clients'
// next segments are answered with a reset. 0 or ENOMEM.
int put_resets(batch &b, const std::vector<listed> &removed);

// Whether a table left without entries stays: while it holds keys for resets, kept now or earlier.
bool keeps_resets(const view &v, const std::vector<listed> &removed);

// Lays the table anew with exactly these entries and their counts, after the one that is there.
// The keys kept for resets go with it, their windows begun again. 0 or ENOMEM.
int put_whole_table(batch &b, const view &v, const std::vector<listed> &entries);

// What a difference does: whether it changes anything, and whether it removes an element.
struct difference {
    bool changes = false;
    bool removes = false;
};

// Makes a whole table's sets exactly those of these entries: every element that the table holds
// as wanted stays in place, with its counter. 0 or ENOMEM.
int put_difference(batch &b, const view &v, const std::vector<listed> &entries, difference &d);

} // namespace dravelune
