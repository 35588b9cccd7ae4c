// SPDX-License-Identifier: GPL-2.0-or-later
// Counts the rules of a chain without the elements of the table's sets.
#pragma once

namespace dravelune {

// The number of rules in an ip chain; 0 for a chain or table that does not exist, -1 when the
// kernel cannot be asked.
long rules_in_chain(const char *table, const char *chain);

} // namespace dravelune
