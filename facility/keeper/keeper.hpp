// SPDX-License-Identifier: GPL-2.0-or-later
// How the keeper holds the table: owned through its netlink socket, handed to the service manager
// and back across restarts, or shared.
#pragma once

#include <vector>

#include "table.hpp"

namespace dravelune {

struct keeping {
    bool shared = false;
    bool managed = false; // under a service manager, which holds the netlink socket across restarts
};

// Takes the table over, or lays forwards when there is none of ours to take over, and tells the
// service manager it is ready: 0, or 1 with the reason told.
int keep_table(bool shared, const std::vector<entry> *forwards, keeping &k);

// At the keeper's stop: a hand-run keeper removes the table it owns; under a service manager the
// table stays with the socket it holds, until the service is stopped for good.
void release_table(const keeping &k);

} // namespace dravelune
