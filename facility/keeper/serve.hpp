// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's loop: its clients served one request at a time, none of them able to stop or slow it.
#pragma once

#include "peer.hpp"

namespace dravelune {

// Binds the keeper's name in this network namespace: the listening socket, or -1 with errno
// (EADDRINUSE while another keeper listens here).
int listen_as_keeper();

// Whoever holds the keeper's name, as the kernel recorded it at their listen(): false when it cannot
// be told (none listens, or its backlog is full).
bool holder_of_name(peer &holder);

// Serves the clients of listener until a signal of the signalfd stop arrives and the clients accepted
// by then are done with: 0, or the errno of a poll that failed.
int serve(int listener, int stop);

} // namespace dravelune
