// SPDX-License-Identifier: GPL-2.0-or-later
// A caller's proof that it may change the table: a netfilter netlink socket it opened itself, on
// which the kernel answers a request for the ruleset's generation only when its opener held
// CAP_NET_ADMIN over the socket's network namespace at socket() time.
#pragma once

#include <cstdint>

namespace dravelune {

// Checks that fd is a netfilter netlink socket of this process's network namespace and sends it a
// request for the generation with a sequence number of our choosing: 0
// with seq set, or EPERM for a descriptor that is no such socket, or the errno of the sending.
int start_proof(int fd, std::uint32_t &seq);

// Reads what the socket holds, without blocking: 0 once the kernel answered the request with the
// generation, EAGAIN while no answer to it is there yet, EPERM for a refusal (or any other answer to
// it), or the errno of the reading.
int read_proof(int fd, std::uint32_t seq);

} // namespace dravelune
