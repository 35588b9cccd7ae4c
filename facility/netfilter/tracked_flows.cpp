// SPDX-License-Identifier: GPL-2.0-or-later
// Drops the connections and flows that removed forwarding entries made, through libnetfilter-conntrack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracked_flows.hpp"

namespace dravelune {
namespace {

constexpr int dump_attempts = 50;

struct dump {
    const std::vector<entry> &removed;
    std::vector<nf_conntrack *> doomed;
};

bool made_by(const nf_conntrack *ct, const entry &e)
{
    if (nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO) != e.protocol)
        return false;
    if ((nfct_get_attr_u32(ct, ATTR_STATUS) & IPS_DST_NAT) == 0)
        return false;
    if (ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST)) != e.local_port)
        return false;
    if (e.local_addr != 0 && ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST)) != e.local_addr)
        return false;
    return ntohl(nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC)) == e.remote_addr &&
           ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC)) == e.remote_port;
}

int collect(enum nf_conntrack_msg_type /*type*/, nf_conntrack *ct, void *data)
{
    auto *d = static_cast<dump *>(data);
    for (const entry &e : d->removed) {
        if (made_by(ct, e)) {
            if (nf_conntrack *copy = nfct_clone(ct))
                d->doomed.push_back(copy);
            break;
        }
    }
    return NFCT_CB_CONTINUE;
}

struct handle_closer {
    void operator()(nfct_handle *h) const { nfct_close(h); }
};
using handle_ptr = std::unique_ptr<nfct_handle, handle_closer>;

} // namespace

int drop_flows(const std::vector<entry> &removed)
{
    if (removed.empty())
        return 0;
    const handle_ptr h(nfct_open(CONNTRACK, 0));
    if (!h)
        return errno != 0 ? errno : EIO;
    dump d{removed, {}};
    nfct_callback_register(h.get(), NFCT_T_ALL, collect, &d);
    std::uint32_t family = AF_INET;
    int error = 0;
    // A dump that concurrent changes interrupted is read again, from the start.
    for (int attempt = 0; attempt < dump_attempts; ++attempt) {
        for (nf_conntrack *ct : d.doomed)
            nfct_destroy(ct);
        d.doomed.clear();
        error = nfct_query(h.get(), NFCT_Q_DUMP, &family) == 0 ? 0 : errno;
        if (error != EINTR)
            break;
    }
    nfct_callback_unregister(h.get());
    for (nf_conntrack *ct : d.doomed) {
        // A flow that ended meanwhile is gone already.
        if (error == 0 && nfct_query(h.get(), NFCT_Q_DESTROY, ct) != 0 && errno != ENOENT)
            error = errno;
        nfct_destroy(ct);
    }
    return error;
}

} // namespace dravelune
