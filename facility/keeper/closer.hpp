// SPDX-License-Identifier: GPL-2.0-or-later
// A thread of its own that closes the descriptors a caller passed, whose last close may block: a
// lingering TCP or SCTP socket waits for its data to go out, a FUSE file for its server's answer to
// FLUSH. The keeper's loop hands them over and goes on; each comes back as its tag once closed.
#pragma once

#include <sys/types.h>

#include <vector>

namespace dravelune {

// Starts the thread: a descriptor that is readable while closes have finished that take_closed has
// not given back, or -1 with errno set.
int start_closer();

// Hands fd to the thread, to be closed; tag comes back from take_closed once it is.
void close_later(int fd, uid_t tag);

// Appends the tags of the descriptors closed since the last call.
void take_closed(std::vector<uid_t> &tags);

} // namespace dravelune
