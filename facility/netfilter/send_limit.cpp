// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a transaction fits the one send that carries it, on the socket's send buffer.
#include <libnftnl/batch.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "send_limit.hpp"

namespace dravelune {
namespace {

// The kernel refuses a netlink send longer than the socket's send buffer less this.
constexpr std::size_t send_reserve = 32;
// The batch's end, added when it is committed.
constexpr std::size_t end_message = 20;

std::size_t batch_bytes(batch &b)
{
    const int pieces = nftnl_batch_iovec_len(b.messages);
    if (pieces <= 0)
        return 0;
    std::vector<iovec> iov(static_cast<std::size_t>(pieces));
    nftnl_batch_iovec(b.messages, iov.data(), static_cast<std::uint32_t>(pieces));
    std::size_t bytes = end_message;
    for (const iovec &v : iov)
        bytes += v.iov_len;
    return bytes;
}

// The system's cap on a send buffer asked without CAP_NET_ADMIN over the host, as its file says it.
std::string wmem_max()
{
    FILE *f = fopen("/proc/sys/net/core/wmem_max", "re");
    if (f == nullptr)
        return "unreadable";
    char text[32] = "";
    const bool read = fgets(text, sizeof text, f) != nullptr;
    (void)fclose(f);
    std::string value = read ? text : "unreadable";
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

} // namespace

int check_transaction_size(batch &b, std::size_t entries)
{
    const int fd = netlink_fd();
    int buffer = 0;
    socklen_t len = sizeof buffer;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0 || buffer <= 0)
        return 0; // the send itself then tells
    const std::size_t bytes = batch_bytes(b);
    const auto limit = static_cast<std::size_t>(buffer);
    if (limit > send_reserve && bytes <= limit - send_reserve)
        return 0;
    const std::size_t per_entry = entries == 0 ? bytes : bytes / entries;
    const std::size_t fit = per_entry == 0 || limit <= send_reserve ? 0 : (limit - send_reserve) / per_entry;
    (void)fprintf(stderr,
                  "%s: the transaction is %zu bytes, more than this socket's send buffer of %zu bytes takes in "
                  "one send: net.core.wmem_max (%s) caps the buffer of a process without CAP_NET_ADMIN over the "
                  "host, and about %zu entries fit in one transaction here\n",
                  program_invocation_short_name, bytes, limit, wmem_max().c_str(), fit);
    return EMSGSIZE;
}

} // namespace dravelune
