// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a transaction fits the one send that carries it, on the socket's send buffer.
#pragma once

#include <cstddef>

#include "netlink.hpp"

namespace dravelune {

// Whether the filled batch, which changes about `entries` entries, goes in one send on the process's
// socket: 0, or EMSGSIZE, before anything is sent, with the cause and the limit said on standard
// error. A transaction is never split: one too large here is refused whole.
int check_transaction_size(batch &b, std::size_t entries);

} // namespace dravelune
