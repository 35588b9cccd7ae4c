// SPDX-License-Identifier: GPL-2.0-or-later
// The IPv4 addresses of this host in the caller's network namespace, as rtnetlink tells them.
#pragma once

#include <cstdint>
#include <unordered_set>

namespace dravelune {

// Every IPv4 address of an interface, host order: 0 or an errno.
int host_addresses(std::unordered_set<std::uint32_t> &addresses);

} // namespace dravelune
