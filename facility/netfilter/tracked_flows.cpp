// SPDX-License-Identifier: GPL-2.0-or-later
// Drops the connections and flows that removed forwarding entries made, through libnetfilter-conntrack.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "local_routes.hpp"
#include "receive.hpp"
#include "tracked_flows.hpp"

namespace dravelune {
namespace {

// A dump of a large flow table is read in pieces of this size.
constexpr std::size_t dump_buffer = 32768;
// Flows collected in one round before any is dropped; more are collected as memory allows, and a
// round that could keep no more is followed by another.
constexpr std::size_t reserved_flows = 4096;
// Rounds that interrupted dumps or flows past what memory held may take.
constexpr int rounds = 64;

struct socket_closer {
    void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};
struct conntrack_destroyer {
    void operator()(nf_conntrack *ct) const { nfct_destroy(ct); }
};
struct filter_destroyer {
    void operator()(nfct_filter_dump *f) const { nfct_filter_dump_destroy(f); }
};

// What a delete of one flow names: its original tuple, its id and zone, in network order as the
// kernel gives them.
struct flow_key {
    std::uint8_t protocol;
    std::uint32_t source;
    std::uint32_t destination;
    std::uint16_t source_port;
    std::uint16_t destination_port;
    std::uint32_t id;
    bool has_id;
    std::uint16_t zone;
};

// The attributes a flow is judged and deleted by. A flow is parsed into the object that the one
// before was parsed into, so these are unset first: the kernel sends each only when the flow has it.
const nf_conntrack_attr judged[] = {
    ATTR_ORIG_L3PROTO,  ATTR_ORIG_L4PROTO,  ATTR_STATUS,        ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV4_DST,
    ATTR_ORIG_PORT_SRC, ATTR_ORIG_PORT_DST, ATTR_REPL_IPV4_SRC, ATTR_REPL_PORT_SRC, ATTR_ID,
    ATTR_ZONE};

} // namespace

struct drop_state {
    std::unique_ptr<mnl_socket, socket_closer> socket;
    std::vector<entry> removed;
    std::vector<address_block> local; // read when a wildcard entry is removed
    std::vector<flow_key> doomed;
    bool overflowed = false; // the round saw a flow of ours that it could not keep
    std::vector<char> filtered_request;
    std::vector<char> plain_request; // for a kernel that refuses the dump filter
    bool filter_refused = false;
    std::vector<char> buffer;
    std::vector<char> delete_request;
    std::unique_ptr<nf_conntrack, conntrack_destroyer> parsed;
    std::unique_ptr<nf_conntrack, conntrack_destroyer> victim;
    std::uint32_t sequence = 0;
    bool ready = false; // all but the socket and the entries made
};

void drop_state_deleter::operator()(drop_state *s) const
{
    delete s;
}

namespace {

int error_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

bool has(const nf_conntrack *ct, nf_conntrack_attr a)
{
    return nfct_attr_is_set(ct, a) > 0;
}

bool made_by(const drop_state &s, const nf_conntrack *ct, const entry &e)
{
    if (!has(ct, ATTR_ORIG_L3PROTO) || !has(ct, ATTR_ORIG_L4PROTO) || !has(ct, ATTR_STATUS) ||
        !has(ct, ATTR_ORIG_IPV4_DST) || !has(ct, ATTR_ORIG_PORT_DST) || !has(ct, ATTR_REPL_IPV4_SRC) ||
        !has(ct, ATTR_REPL_PORT_SRC))
        return false;
    if (nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO) != AF_INET || nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO) != e.protocol)
        return false;
    if ((nfct_get_attr_u32(ct, ATTR_STATUS) & IPS_DST_NAT) == 0)
        return false;
    if (ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST)) != e.local_port)
        return false;
    if (ntohl(nfct_get_attr_u32(ct, ATTR_REPL_IPV4_SRC)) != e.remote_addr ||
        ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC)) != e.remote_port)
        return false;
    const std::uint32_t destination = ntohl(nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST));
    // A wildcard entry translates only what was sent to an address of this host.
    return e.local_addr != 0 ? destination == e.local_addr : is_local(s.local, destination);
}

void keep(drop_state &s, const nf_conntrack *ct)
{
    if (!has(ct, ATTR_ORIG_IPV4_SRC) || !has(ct, ATTR_ORIG_PORT_SRC)) {
        return;
    }
    const flow_key k{nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO),
                     nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_SRC),
                     nfct_get_attr_u32(ct, ATTR_ORIG_IPV4_DST),
                     nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC),
                     nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST),
                     has(ct, ATTR_ID) ? nfct_get_attr_u32(ct, ATTR_ID) : 0,
                     has(ct, ATTR_ID),
                     has(ct, ATTR_ZONE) ? nfct_get_attr_u16(ct, ATTR_ZONE) : std::uint16_t{0}};
    if (s.doomed.size() == s.doomed.capacity()) {
        // Past what was reserved, only as memory allows; what is not kept goes in another round.
        try {
            s.doomed.reserve(s.doomed.capacity() * 2);
        } catch (const std::bad_alloc &) {
            s.overflowed = true;
            return;
        }
    }
    s.doomed.push_back(k);
}

bool by_protocol_and_port(const entry &a, const entry &b)
{
    return a.protocol != b.protocol ? a.protocol < b.protocol : a.local_port < b.local_port;
}

// Called from C by libmnl: never throws.
int judge(const nlmsghdr *message, void *data)
{
    auto &s = *static_cast<drop_state *>(data);
    nf_conntrack *ct = s.parsed.get();
    for (const nf_conntrack_attr a : judged)
        (void)nfct_attr_unset(ct, a);
    if (nfct_nlmsg_parse(message, ct) < 0)
        return MNL_CB_OK;
    if (!has(ct, ATTR_ORIG_L4PROTO) || !has(ct, ATTR_ORIG_PORT_DST))
        return MNL_CB_OK;
    // Only the entries of the flow's protocol and port can have made it.
    const entry probe{nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO), 0, ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST)), 0,
                      0};
    const auto candidates = std::equal_range(s.removed.begin(), s.removed.end(), probe, by_protocol_and_port);
    for (auto e = candidates.first; e != candidates.second; ++e) {
        if (made_by(s, ct, *e)) {
            keep(s, ct);
            break;
        }
    }
    return MNL_CB_OK;
}

std::uint32_t next_sequence(drop_state &s)
{
    return ++s.sequence;
}

// The request for a dump of the IPv4 flows, with or without the filter that leaves in the kernel
// every flow whose destination was not translated.
int build_dump(std::vector<char> &request, bool filtered)
{
    request.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr *h = mnl_nlmsg_put_header(request.data());
    h->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8U) | IPCTNL_MSG_CT_GET;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = AF_INET;
    g->version = NFNETLINK_V0;
    if (!filtered)
        return 0;
    const std::unique_ptr<nfct_filter_dump, filter_destroyer> filter(nfct_filter_dump_create());
    if (!filter)
        return ENOMEM;
    nfct_filter_dump_set_attr_u8(filter.get(), NFCT_FILTER_DUMP_L3NUM, AF_INET);
    const nfct_filter_dump_mark status{IPS_DST_NAT, IPS_DST_NAT};
    nfct_filter_dump_set_attr(filter.get(), NFCT_FILTER_DUMP_STATUS, &status);
    return nfct_nlmsg_build_filter(h, filter.get()) < 0 ? error_or(EINVAL) : 0;
}

// Whether the kernel refused the request itself, as one that does not know the filter does.
bool refused_filter(int error)
{
    return error == EINVAL || error == EOPNOTSUPP;
}

// Reads the answers to the request of this sequence, a signal's interruption waited out.
int receive(drop_state &s, std::uint32_t sequence, answer_callback callback)
{
    answer_reading reading;
    reading.socket = s.socket.get();
    reading.sequence = sequence;
    reading.callback = callback;
    reading.data = &s;
    reading.buffer = s.buffer.data();
    reading.size = s.buffer.size();
    return receive_answers(reading);
}

// One dump, keeping the flows of ours: 0, dump_interrupted, or an errno.
int dump_round(drop_state &s)
{
    std::vector<char> &request = s.filter_refused ? s.plain_request : s.filtered_request;
    auto *h = reinterpret_cast<nlmsghdr *>(request.data());
    h->nlmsg_seq = next_sequence(s);
    if (mnl_socket_sendto(s.socket.get(), h, h->nlmsg_len) < 0)
        return error_or(EIO);
    return receive(s, h->nlmsg_seq, judge);
}

int drop_one(drop_state &s, const flow_key &k)
{
    nf_conntrack *ct = s.victim.get();
    nfct_set_attr_u8(ct, ATTR_ORIG_L3PROTO, AF_INET);
    nfct_set_attr_u8(ct, ATTR_ORIG_L4PROTO, k.protocol);
    nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_SRC, k.source);
    nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_DST, k.destination);
    nfct_set_attr_u16(ct, ATTR_ORIG_PORT_SRC, k.source_port);
    nfct_set_attr_u16(ct, ATTR_ORIG_PORT_DST, k.destination_port);
    // The id makes sure that the flow deleted is the one seen, not a new one of the same tuple.
    if (k.has_id)
        nfct_set_attr_u32(ct, ATTR_ID, k.id);
    else
        (void)nfct_attr_unset(ct, ATTR_ID);
    nfct_set_attr_u16(ct, ATTR_ZONE, k.zone);
    nlmsghdr *h = mnl_nlmsg_put_header(s.delete_request.data());
    h->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8U) | IPCTNL_MSG_CT_DELETE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = next_sequence(s);
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = AF_INET;
    g->version = NFNETLINK_V0;
    if (nfct_nlmsg_build(h, ct) < 0)
        return error_or(EINVAL);
    if (mnl_socket_sendto(s.socket.get(), h, h->nlmsg_len) < 0)
        return error_or(EIO);
    // A flow that ended since the dump is gone already.
    const int error = receive(s, h->nlmsg_seq, nullptr);
    return error == ENOENT ? 0 : error;
}

int prepare(flow_drop &drop, const std::vector<entry> &removed)
{
    if (!drop.state)
        drop.state.reset(new drop_state);
    drop_state &s = *drop.state;
    s.removed.clear();
    s.local.clear();
    if (removed.empty())
        return 0;
    if (!s.socket) {
        std::unique_ptr<mnl_socket, socket_closer> opened(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
        if (!opened || mnl_socket_bind(opened.get(), 0, MNL_SOCKET_AUTOPID) < 0)
            return error_or(EIO);
        s.socket = std::move(opened);
    }
    if (!s.ready) {
        s.parsed.reset(nfct_new());
        s.victim.reset(nfct_new());
        if (!s.parsed || !s.victim)
            return ENOMEM;
        if (const int error = build_dump(s.filtered_request, true))
            return error;
        if (const int error = build_dump(s.plain_request, false))
            return error;
        s.buffer.assign(dump_buffer, 0);
        s.delete_request.assign(MNL_SOCKET_BUFFER_SIZE, 0);
        s.doomed.reserve(reserved_flows);
        s.sequence = static_cast<std::uint32_t>(time(nullptr));
        s.ready = true;
    }
    bool wildcard = false;
    for (const entry &e : removed)
        wildcard = wildcard || e.local_addr == 0;
    if (wildcard) {
        if (const int error = read_local_routes(s.local))
            return error;
    }
    s.removed = removed;
    std::sort(s.removed.begin(), s.removed.end(), by_protocol_and_port);
    return 0;
}

int finish(drop_state &s)
{
    int first = 0;
    for (int round = 0; round < rounds; ++round) {
        s.doomed.clear();
        s.overflowed = false;
        int error = dump_round(s);
        if (refused_filter(error) && !s.filter_refused) {
            s.filter_refused = true;
            --round;
            continue;
        }
        if (error != 0 && error != dump_interrupted)
            return error;
        for (const flow_key &k : s.doomed) {
            const int dropped = drop_one(s, k);
            if (first == 0)
                first = dropped;
        }
        if (error == 0 && !s.overflowed)
            return first;
    }
    return first != 0 ? first : EAGAIN;
}

} // namespace

int prepare_drop(flow_drop &drop, const std::vector<entry> &removed)
{
    try {
        return prepare(drop, removed);
    } catch (const std::bad_alloc &) {
        if (drop.state)
            drop.state->removed.clear();
        return ENOMEM;
    }
}

int finish_drop(flow_drop &drop)
{
    if (!drop.state || drop.state->removed.empty())
        return 0;
    const int error = finish(*drop.state);
    drop.state->removed.clear();
    return error;
}

namespace {

sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

} // namespace

void hold_termination(sigset_t &old)
{
    const sigset_t held = termination_signals();
    (void)sigprocmask(SIG_BLOCK, &held, &old);
}

void release_termination(const sigset_t &old)
{
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
}

} // namespace dravelune
