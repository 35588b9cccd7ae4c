// SPDX-License-Identifier: GPL-2.0-or-later
// What the netfilter store offers beyond the store interface.
#pragma once

#include <cstddef>
#include <vector>

#include "table.hpp"

namespace dravelune {

// Adds entries in transactions of at most `per_transaction` entries each, every one atomic with the
// add rules. For filling a large table: the store's socket gets a buffer past net.core.wmem_max only
// with CAP_NET_ADMIN over the host, so inside a user namespace a single transaction larger than
// that limit is refused with EMSGSIZE. 0 or the errno of the first refused transaction.
int nft_add_entries(const std::vector<entry> &entries, std::size_t per_transaction);

} // namespace dravelune
