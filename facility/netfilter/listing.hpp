// SPDX-License-Identifier: GPL-2.0-or-later
// The table's listing, with what the administrator must know of how its entries forward.
#pragma once

#include <string>

namespace dravelune {

// The listing of every entry with its count, then a notice for each thing that keeps entries from
// forwarding as they say: 0 or an errno.
int listing(std::string &text);

} // namespace dravelune
