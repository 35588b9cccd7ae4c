// SPDX-License-Identifier: GPL-2.0-or-later
// The process's one nfnetlink socket: requests with their answers, and batches with their acks.
#pragma once

#include <cstdint>
#include <vector>

#include "receive.hpp"

struct nlmsghdr;
struct nftnl_batch;

namespace dravelune {

// One request in a buffer of its own, its header built; the caller puts the payload.
struct request {
    std::vector<char> buffer;
    nlmsghdr *header = nullptr;
    // Whether a dump that a commit of the ruleset interrupted is taken as it came: so for a table
    // that only this socket can change, and for reads whose tearing does no harm.
    bool ignore_interruption = false;
};

// Builds the header of a request of this type for the ip family: 0 or an errno.
int netlink_request(request &r, std::uint16_t type, std::uint16_t flags);

// Sends the request and calls back every answer until the last: 0, dump_interrupted, EINTR when a
// signal interrupted the reading, or the errno of the kernel's refusal.
int netlink_query(const request &r, answer_callback callback, void *data);

// The ruleset's generation now: 0 or an errno.
int netlink_generation(std::uint32_t &generation);

// The socket's netlink port id, the owner the kernel records for a table it creates owned: 0 or an errno.
int netlink_port(std::uint32_t &port);

// The socket's descriptor, opened when it is not yet: the descriptor, or -1 with errno set.
int netlink_fd();

// Takes this descriptor, a netlink socket that an earlier process opened and handed on, as the
// process's socket (closing the one it had), with what is queued on it read away: 0 or an errno.
int netlink_adopt_fd(int fd);

// One transaction in the making: when checked, it commits only if the ruleset is still of the
// generation it was opened with.
struct batch {
    nftnl_batch *messages = nullptr;
    std::uint32_t used = 0; // the bytes of the current page in use, when last looked at
};

// 0, or ENOMEM with nothing to free.
int batch_open(batch &b, std::uint32_t generation, bool checked);

// The next message's header in the batch, acked by the kernel; nullptr when memory runs out.
nlmsghdr *batch_message(batch &b, std::uint16_t type, std::uint16_t flags);

// Closes the message that batch_message began: false when memory runs out.
bool batch_next(batch &b);

// Sends the batch and reads its acks: 0 when it committed, the errno of the first message the
// kernel refused (ERESTART when the ruleset changed since its generation), or EINTR when a signal
// interrupted the sending, which sent nothing. The batch is freed.
int batch_commit(batch &b);

void batch_discard(batch &b);

} // namespace dravelune
