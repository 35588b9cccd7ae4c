// SPDX-License-Identifier: GPL-2.0-or-later
// The process at the other end of a connected unix socket, and what it may do in our network namespace.
#pragma once

#include <sys/types.h>

namespace dravelune {

struct peer {
    pid_t pid = 0;
    uid_t uid = 0; // as this process's user namespace sees it
    int pidfd = -1;
};

// Who connected (or listens at) the other end of fd: false when the kernel does not say.
bool identify_peer(int fd, peer &p);
void forget_peer(peer &p);

// Whether the peer holds CAP_NET_ADMIN over this process's network namespace, decided as the
// kernel's capability check decides it: its effective set in the namespace's owning user namespace,
// or owning a user namespace between its own and that one. False when it cannot be told.
bool administers_our_network(const peer &p);

} // namespace dravelune
