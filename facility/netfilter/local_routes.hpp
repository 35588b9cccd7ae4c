// SPDX-License-Identifier: GPL-2.0-or-later
// The addresses the kernel takes as this host's own: the local routes of its local table.
#pragma once

#include <cstdint>
#include <vector>

namespace dravelune {

// An address block, in host order.
struct address_block {
    std::uint32_t address;
    std::uint32_t mask;
};

// Every local route of the IPv4 local table, the one that `fib daddr type local` consults, read
// again when a change of the routes interrupted the dump: 0, EAGAIN when changes kept interrupting
// it, or an errno.
int read_local_routes(std::vector<address_block> &blocks);

bool is_local(const std::vector<address_block> &blocks, std::uint32_t address);

} // namespace dravelune
