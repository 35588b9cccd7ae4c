// SPDX-License-Identifier: GPL-2.0-or-later
// The one reading of a netlink request's answers, on whichever socket the request went out on.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>

#include "receive.hpp"

namespace dravelune {
namespace {

// Whether the dump's last message is among these.
bool ends_dump(const char *buffer, std::size_t length)
{
    int left = static_cast<int>(length);
    for (auto *m = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
        if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
            return true;
    }
    return false;
}

// Whether the kernel flagged a message of this dump as interrupted by a change (NLM_F_DUMP_INTR).
// libmnl answers that with EINTR, as it answers a refusal of EINTR: only the flag tells.
bool flags_interruption(const char *buffer, std::size_t length)
{
    int left = static_cast<int>(length);
    for (auto *m = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
        if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
            return true;
    }
    return false;
}

void forget_interruption(char *buffer, std::size_t length)
{
    int left = static_cast<int>(length);
    for (auto *m = reinterpret_cast<nlmsghdr *>(buffer); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left))
        m->nlmsg_flags &= ~NLM_F_DUMP_INTR;
}

} // namespace

int receive_answers(const answer_reading &r)
{
    const unsigned int port = mnl_socket_get_portid(r.socket);
    bool interrupted = false;
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(r.socket, r.buffer, r.size);
        if (got < 0) {
            if (errno == EINTR && !r.signal_ends)
                continue;
            return errno != 0 ? errno : EIO;
        }
        const auto length = static_cast<std::size_t>(got);
        // An interrupted dump goes on to its end, which is read, so that the next request starts clean.
        if (interrupted) {
            if (ends_dump(r.buffer, length))
                return dump_interrupted;
            continue;
        }
        if (r.ignore_interruption)
            forget_interruption(r.buffer, length);
        errno = 0;
        const int run = mnl_cb_run(r.buffer, length, r.sequence, port, r.callback, r.data);
        if (run == MNL_CB_STOP)
            return 0;
        if (run < 0) {
            const int error = errno != 0 ? errno : EIO;
            if (error != EINTR || !flags_interruption(r.buffer, length))
                return error;
            if (ends_dump(r.buffer, length))
                return dump_interrupted;
            interrupted = true;
        }
    }
}

} // namespace dravelune
