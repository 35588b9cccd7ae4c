// SPDX-License-Identifier: GPL-2.0-or-later
// The defences of a table that no keeper owns, which other programs can change at any moment: the
// stamp of the generation the store's last change made, the generation check of a change made
// under a read, and the doubt of a read that a commit may have torn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netlink.hpp"
#include "view.hpp"

namespace dravelune {

// Reads whether the table still bears the stamp of the generation now (v.stamped): 0 or an errno.
int read_stamp(view &v);

// Whether the change's batch commits only under the generation it read: for a shared table that
// exists, unless only elements go into a structure taken whole (the kernel refuses a key that is
// there, whatever else commits meanwhile, as it does for `nft add element`).
bool generation_checked(const view &v, const read_mode &what);

// Stamps a shared table's change with the generation its commit makes; a change that `removes`
// elements removes the old stamps too. Nothing for an owned table. 0 or ENOMEM.
int put_stamp(batch &b, const view &v, bool removes);

// The reads a change has made so far, to tell a table whose damage persists.
struct doubt {
    std::vector<std::string> before;
};

// Whether a read of a shared table can be believed as `what` asks: its sets agree and the ruleset
// is unchanged since, or it is the same as the read before it (a table whose damage persists, or
// one read across another program's commits that left it alone). An owned table is believed as
// read. 0 or an errno.
int believe(const view &v, const read_mode &what, doubt &d, int attempt, bool &believed);

} // namespace dravelune
