// SPDX-License-Identifier: GPL-2.0-or-later
// The process at the other end of a connected unix socket, as the kernel recorded it when the
// connection was made (or the listener when it listened): never looked up again later.
#pragma once

#include <sys/types.h>

namespace dravelune {

struct peer {
    pid_t pid = 0;
    uid_t uid = 0; // as this process's user namespace sees it
};

// Who connected (or listens at) the other end of fd: false when the kernel does not say.
bool identify_peer(int fd, peer &p);

} // namespace dravelune
