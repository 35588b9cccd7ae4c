// SPDX-License-Identifier: GPL-2.0-or-later
// The one reading of a netlink request's answers, on whichever socket the request went out on.
#pragma once

#include <cstddef>
#include <cstdint>

struct mnl_socket;
struct nlmsghdr;

namespace dravelune {

// Called for every answer of a request: MNL_CB_OK, or MNL_CB_ERROR with errno set.
using answer_callback = int (*)(const nlmsghdr *answer, void *data);

// What receive_answers answers for a dump that a change interrupted (NLM_F_DUMP_INTR): no errno has
// it, so that neither a signal's EINTR nor the kernel's is taken for it.
constexpr int dump_interrupted = 0x10000;

struct answer_reading {
    mnl_socket *socket = nullptr;
    std::uint32_t sequence = 0;         // the request's
    answer_callback callback = nullptr; // nullptr when only an ack comes
    void *data = nullptr;
    char *buffer = nullptr;
    std::size_t size = 0;
    // Whether a dump that a change interrupted is taken as it came.
    bool ignore_interruption = false;
    // Whether a signal's EINTR ends the reading, the rest of the answer left on the socket; it is
    // waited out otherwise.
    bool signal_ends = false;
};

// Reads the answers and calls back each until the last: 0, dump_interrupted once the interrupted
// dump has been read to its end, EINTR when a signal ended the reading, or the errno of the kernel's
// refusal or of the reading.
int receive_answers(const answer_reading &r);

} // namespace dravelune
