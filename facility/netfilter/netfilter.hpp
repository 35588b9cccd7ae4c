// SPDX-License-Identifier: GPL-2.0-or-later
// What the netfilter store offers beyond the store interface.
#pragma once

#include <cstddef>
#include <vector>

#include "table.hpp"

namespace dravelune {

// Adds entries in transactions of at most `per_transaction` entries each, every one atomic with the
// add rules. For filling a large table: libnftables enlarges its netlink socket's buffer only with
// CAP_NET_ADMIN in the initial namespace, so a single transaction of some thousands of entries is
// refused with EMSGSIZE inside a user namespace. 0 or the errno of the first refused transaction.
int nft_add_entries(const std::vector<entry> &entries, std::size_t per_transaction);

} // namespace dravelune
