// SPDX-License-Identifier: GPL-2.0-or-later
// The descriptors the service manager hands the keeper at its start: the listener of velkorn.socket
// and the netlink socket that owns the table, stored by a previous keeper of the service.
#pragma once

#include <string>

namespace dravelune {

// FileDescriptorName= of velkorn.socket, and FDNAME= of the stored netlink socket.
inline constexpr char listener_name[] = "velkornd";
inline constexpr char netlink_name[] = "netlink";

struct handed_over {
    int listener = -1; // non-blocking, close-on-exec
    int netlink = -1;
};

// Takes the descriptors handed over, each by its name and checked for its kind: 0, or 1 with the
// reason in problem and every handed descriptor closed.
int take_handed(handed_over &h, std::string &problem);

} // namespace dravelune
