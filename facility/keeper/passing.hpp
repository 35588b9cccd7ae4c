// SPDX-License-Identifier: GPL-2.0-or-later
// A descriptor passed with a message's first bytes over a unix stream socket (SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dravelune {

// Sends what the socket takes at once of the bytes, the descriptor passed with them: the bytes
// sent, or -1 with errno set (EAGAIN when the socket takes none now).
ssize_t send_passing(int fd, const char *data, std::size_t size, int passed);

// Reads what is there at once, without blocking; passed is set to the one descriptor that came
// with these bytes (closed on exec), and left as it was when none came. Any message with more than one descriptor, a
// control message cut short or of another kind counts as malformed: whatever it passed is closed
// and -1 comes back with errno EBADMSG. Otherwise as recv().
ssize_t receive_passed(int fd, char *data, std::size_t size, int &passed);

} // namespace dravelune
