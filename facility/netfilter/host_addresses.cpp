// SPDX-License-Identifier: GPL-2.0-or-later
// The IPv4 addresses of this host in the caller's network namespace, as rtnetlink tells them.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "host_addresses.hpp"

namespace dravelune {
namespace {

// What the callbacks share: the set being filled, and whether storing an address failed, which
// errno would not tell.
struct found {
    std::unordered_set<std::uint32_t> &addresses;
    bool failed;
};

int on_attribute(const nlattr *attr, void *data)
{
    auto *f = static_cast<found *>(data);
    // IFA_LOCAL is the interface's own address; on a point-to-point link IFA_ADDRESS is the
    // peer's.
    if (mnl_attr_get_type(attr) == IFA_LOCAL && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        try {
            f->addresses.insert(ntohl(mnl_attr_get_u32(attr)));
        } catch (...) {
            // An exception must not pass through libmnl's C code, so it becomes a flag and an
            // error result.
            f->failed = true;
            return MNL_CB_ERROR;
        }
    }
    return MNL_CB_OK;
}

int on_address(const nlmsghdr *answer, void *data)
{
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(answer));
    if (ifa->ifa_family != AF_INET)
        return MNL_CB_OK;
    return mnl_attr_parse(answer, sizeof *ifa, on_attribute, data);
}

} // namespace

// Asks for a dump of the addresses and collects them in host order, as entries hold theirs. After
// an error the set may hold only some of them.
int host_addresses(std::unordered_set<std::uint32_t> &addresses)
{
    addresses.clear();
    mnl_socket *s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (s == nullptr)
        return errno != 0 ? errno : EIO;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = RTM_GETADDR;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = static_cast<std::uint32_t>(time(nullptr));
    auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    // Kept apart, because the answers are received into the buffer that holds the request.
    const std::uint32_t sequence = request->nlmsg_seq;
    int error = 0;
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0 || mnl_socket_sendto(s, request, request->nlmsg_len) < 0)
        error = errno != 0 ? errno : EIO;
    const unsigned int port = mnl_socket_get_portid(s);
    found f{addresses, false};
    // A dump spans several receives; mnl_cb_run returns MNL_CB_STOP at its end message.
    for (int run = MNL_CB_OK; error == 0 && run > MNL_CB_STOP;) {
        const ssize_t got = mnl_socket_recvfrom(s, buffer.data(), buffer.size());
        if (got < 0) {
            // An interrupted receive is tried again, as `run` and `error` are unchanged; any other
            // error ends the loop.
            if (errno != EINTR)
                error = errno;
            continue;
        }
        run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, port, on_address, &f);
        if (run < 0)
            error = f.failed ? ENOMEM : (errno != 0 ? errno : EIO);
    }
    mnl_socket_close(s);
    return error;
}

} // namespace dravelune
