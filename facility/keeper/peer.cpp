// SPDX-License-Identifier: GPL-2.0-or-later
// SO_PEERCRED: fixed by the kernel at connect() or listen(), so that an exec or a pid reused after
// it changes nothing of what it says.
#include "peer.hpp"

#include <sys/socket.h>

namespace dravelune {

bool identify_peer(int fd, peer &p)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return false;
    p.pid = cred.pid;
    p.uid = cred.uid;
    return true;
}

} // namespace dravelune
