// SPDX-License-Identifier: GPL-2.0-or-later
// Drops the connections and flows that removed forwarding entries made, through libnetfilter-conntrack.
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "table.hpp"

namespace dravelune {

struct drop_state;
struct drop_state_deleter {
    void operator()(drop_state *s) const;
};

// A drop made ready before the change that removes its entries commits, so that once it has
// committed the drop needs no descriptor it does not hold and no memory it has not reserved.
// Closed when it goes out of scope.
struct flow_drop {
    std::unique_ptr<drop_state, drop_state_deleter> state;
};

// Makes the drop ready for the flows of these entries, replacing what it was ready for: opens the
// tracked-flow socket (once: a drop prepared again keeps it), reserves what the drop uses, and reads
// the host's local addresses when a wildcard entry is among them. With no entries it holds nothing.
// 0, or the errno of what could not be had (the change must then not be made).
int prepare_drop(flow_drop &drop, const std::vector<entry> &removed);

// Drops every tracked flow that one of the prepared entries forwarded: its protocol, its original
// destination the entry's local address and port (for 0.0.0.0 any address of this host, as the
// translation takes it), destination-translated, and answered from the entry's remote address and
// port. Others are left alone; a flow that ends meanwhile is no failure. Only the flows that can be
// ours are asked of the kernel. 0 or the errno of the first flow that could not be dropped; the drop
// is then ready for nothing.
int finish_drop(flow_drop &drop);

// Holds SIGTERM, SIGINT, SIGHUP and SIGQUIT from before a commit to the end of its drop, so that a
// change that committed also drops its flows; old receives the mask to restore.
void hold_termination(sigset_t &old);

// Restores the mask hold_termination saved: a termination signal that came meanwhile acts now.
void release_termination(const sigset_t &old);

} // namespace dravelune
