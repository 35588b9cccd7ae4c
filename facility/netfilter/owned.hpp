// SPDX-License-Identifier: GPL-2.0-or-later
// The table a keeper owns: nobody else can change it, so it is read, changed in one batch and
// committed, with no stamp and no generation check. A table handed over may still be in an
// earlier layout, which is read once, whole, and laid again in the current one.
#pragma once

#include <string>

namespace dravelune {

// For the keeper, which keeps the table for others, owned (with `persist` staying unowned after
// it) or shared.
void keep_table(bool owned, bool persist);
bool keeper_process();

// Whether this process has read its owned table's structure whole since it took the table: until
// then an owned table may be one an earlier keeper laid in an earlier layout and handed on.
bool owned_structure_known();
void owned_structure_seen();

// Makes our table this process's own (see nft_take_table): 0 or an errno.
int take_table(std::string &notice);

} // namespace dravelune
