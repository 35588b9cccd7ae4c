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
#include "receive.hpp"

namespace dravelune {
namespace {

// A dump that a change of the routes interrupted is read again, this many times at most.
constexpr int attempts = 10;

struct socket_closer {
    void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};

// What one route message yields. A route without a destination attribute keeps address 0, which
// keep_local reads together with a prefix length of 0.
struct route {
    std::uint32_t table = 0;
    std::uint32_t destination = 0; // network order
    bool has_destination = false;
};

// mnl_attr_parse calls this for each attribute of a message. An attribute that is not 32 bits long
// is passed over, and the parse goes on.
int route_attribute(const nlattr *attribute, void *data)
{
    auto *r = static_cast<route *>(data);
    const std::uint16_t type = mnl_attr_get_type(attribute);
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
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_LOCAL || rt->rtm_dst_len > 32)
        return MNL_CB_OK;
    route r;
    // The header's table field has only 8 bits, so it is just the starting value: an RTA_TABLE
    // attribute, parsed next, replaces it with the full 32-bit id.
    r.table = rt->rtm_table;
    if (mnl_attr_parse(message, sizeof *rt, route_attribute, &r) < 0)
        return MNL_CB_ERROR;
    if (r.table != RT_TABLE_LOCAL)
        return MNL_CB_OK;
    // A /8 gives ~0U << 24, that is 0xff000000. Length 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    const std::uint32_t mask = rt->rtm_dst_len == 0 ? 0 : ~0U << (32U - rt->rtm_dst_len);
    const std::uint32_t address = r.has_destination ? ntohl(r.destination) : 0;
    try {
        // Host bits are cleared here because is_local compares the masked address with this one
        // for equality.
        static_cast<std::vector<address_block> *>(data)->push_back({address & mask, mask});
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return MNL_CB_ERROR;
    }
    return MNL_CB_OK;
}

// One dump of the routes: 0, dump_interrupted, or an errno.
int dump_routes(std::vector<address_block> &blocks)
{
    // Each attempt starts empty, so that nothing of an interrupted dump stays beside its
    // repetition.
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
    // Copied out of the request, since the answers are read into the same buffer.
    const std::uint32_t seq = request->nlmsg_seq;
    if (mnl_socket_sendto(s.get(), request, request->nlmsg_len) < 0)
        return errno;
    answer_reading reading;
    reading.socket = s.get();
    reading.sequence = seq;
    reading.callback = keep_local;
    reading.data = &blocks;
    reading.buffer = buffer.data();
    reading.size = buffer.size();
    return receive_answers(reading);
}

} // namespace

// Only an interrupted dump is repeated; any other result ends the loop. On an error the blocks may
// hold part of a dump, so they count only when the answer is 0.
int read_local_routes(std::vector<address_block> &blocks)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int error = dump_routes(blocks);
        if (error != dump_interrupted)
            return error;
    }
    return EAGAIN;
}

bool is_local(const std::vector<address_block> &blocks, std::uint32_t address)
{
    for (const address_block &b : blocks) {
        if ((address & b.mask) == b.address)
            return true;
    }
    return false;
}

} // namespace dravelune
