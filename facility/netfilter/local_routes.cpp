// SPDX-License-Identifier: GPL-2.0-or-later
// The addresses the kernel takes as this host's own: the local routes of its local table.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "local_routes.hpp"

namespace dravelune {
namespace {

struct socket_closer {
    void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};

// What one route message yields. The table starts as the header's and an attribute may replace it;
// has_destination tells a route without RTA_DST from one whose destination was read.
struct route {
    std::uint32_t table = 0;
    std::uint32_t destination = 0; // network order
    bool has_destination = false;
};

int route_attribute(const nlattr *attribute, void *data)
{
    auto *r = static_cast<route *>(data);
    const std::uint16_t type = mnl_attr_get_type(attribute);
    // The header's rtm_table has only eight bits, so the 32-bit attribute, when present, replaces
    // it.
    if (type == RTA_TABLE && mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
        r->table = mnl_attr_get_u32(attribute);
    if (type == RTA_DST && mnl_attr_validate(attribute, MNL_TYPE_U32) == 0) {
        r->destination = mnl_attr_get_u32(attribute);
        r->has_destination = true;
    }
    return MNL_CB_OK;
}

// Never throws: libmnl calls it from C.
int keep_local(const nlmsghdr *message, void *data)
{
    const auto *rt = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
    // A prefix length over 32 would make the mask's shift count below wrap around.
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_LOCAL || rt->rtm_dst_len > 32)
        return MNL_CB_OK;
    route r;
    r.table = rt->rtm_table;
    if (mnl_attr_parse(message, sizeof *rt, route_attribute, &r) < 0)
        return MNL_CB_ERROR;
    // The request names no table, so routes of other tables are dropped here, once the attributes
    // have settled which table it is.
    if (r.table != RT_TABLE_LOCAL)
        return MNL_CB_OK;
    const std::uint32_t mask = rt->rtm_dst_len == 0 ? 0 : ~0U << (32U - rt->rtm_dst_len);
    const std::uint32_t address = r.has_destination ? ntohl(r.destination) : 0;
    try {
        static_cast<std::vector<address_block> *>(data)->push_back({address & mask, mask});
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return MNL_CB_ERROR;
    }
    return MNL_CB_OK;
}

} // namespace

// The blocks are replaced, not added to; an error midway leaves those read so far, an incomplete
// list.
int read_local_routes(std::vector<address_block> &blocks)
{
    blocks.clear();
    const std::unique_ptr<mnl_socket, socket_closer> s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!s || mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return errno != 0 ? errno : EIO;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = static_cast<std::uint32_t>(time(nullptr));
    auto *rt = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    rt->rtm_family = AF_INET;
    const std::uint32_t seq = request->nlmsg_seq;
    if (mnl_socket_sendto(s.get(), request, request->nlmsg_len) < 0)
        return errno;
    const unsigned int port = mnl_socket_get_portid(s.get());
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(s.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        // Cleared so that a failure below reports its own errno, such as the ENOMEM from
        // keep_local, and not an older one.
        errno = 0;
        const int run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), seq, port, keep_local, &blocks);
        // The dump spans several reads: MNL_CB_STOP marks its end, while MNL_CB_OK means that more
        // follows.
        if (run == MNL_CB_STOP)
            return 0;
        if (run < 0)
            return errno != 0 ? errno : EIO;
    }
}

// Takes the address in host order, as the blocks are. No blocks means false; a /0 block, with mask
// 0 and address 0, matches every address.
bool is_local(const std::vector<address_block> &blocks, std::uint32_t address)
{
    for (const address_block &b : blocks) {
        if ((address & b.mask) == b.address)
            return true;
    }
    return false;
}

} // namespace dravelune
