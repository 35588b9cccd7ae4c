// SPDX-License-Identifier: GPL-2.0-or-later
// Drops the connections and flows that removed forwarding entries made, through libnetfilter-conntrack.
#pragma once

#include <vector>

#include "table.hpp"

namespace dravelune {

// Drops every tracked flow that one of these entries forwarded: its protocol, its original
// destination the entry's local address (any, for 0.0.0.0) and port, destination-translated, and
// answered from the entry's remote address and port. Others are left alone. 0 or an errno.
int drop_flows(const std::vector<entry> &removed);

} // namespace dravelune
