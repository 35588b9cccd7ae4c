// SPDX-License-Identifier: GPL-2.0-or-later
// How the keeper holds the table: owned through its netlink socket, handed to the service manager
// and back across restarts, or shared.
#pragma once

#include <string>

#include "table.hpp"

namespace dravelune {

struct keeping {
    bool shared = false;
    bool managed = false; // under a service manager, which holds the netlink socket across restarts
};

// Takes the table back through handed, the netlink socket handed over (-1: none), or takes over one
// of ours, or else lays the saved table in the file forwards (empty: none), and tells the service
// manager it is ready: 0, or 1 with the reason told. The file's errors are a warning when a table was
// taken.
int keep_table(bool shared, const std::string &forwards, int handed, keeping &k);

// At the keeper's stop: a hand-run keeper removes the table it owns; under a service manager the
// table stays with the socket it holds, until the service is stopped for good.
void release_table(const keeping &k);

} // namespace dravelune
