// SPDX-License-Identifier: GPL-2.0-or-later
// A descriptor passed with a message's first bytes over a unix stream socket (SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace dravelune {

// Sends what the socket takes at once of the bytes, the count descriptors of passed with them: the
// bytes sent, or -1 with errno set (EAGAIN when the socket takes none now).
ssize_t send_passing(int fd, const char *data, std::size_t size, const int *passed, std::size_t count);

// Reads what is there at once, without blocking. Every descriptor that came with these bytes is
// appended to passed (closed on exec), for the caller to close: the last close of a passed file may
// block, so it is the caller's to do where it can. A control message cut short or of another kind
// counts as malformed: -1 with errno EBADMSG, what came still appended. Otherwise as recv().
ssize_t receive_passed(int fd, char *data, std::size_t size, std::vector<int> &passed);

} // namespace dravelune
