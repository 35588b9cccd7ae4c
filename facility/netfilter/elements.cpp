// SPDX-License-Identifier: GPL-2.0-or-later
// The elements of the table's sets: entries as their bytes, read and written as libnftnl objects.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <cerrno>
#include <cstring>

#include "elements.hpp"

namespace dravelune {
namespace {

// Each field of a concatenation fills 4 bytes: the protocol in the first, the address in network
// order, the port in network order in the first two.
void put_protocol(std::string &bytes, int protocol)
{
    // Only the low byte of the protocol is kept, which 6 and 17 fit; tcp becomes 06 00 00 00.
    const char field[4] = {static_cast<char>(protocol), 0, 0, 0};
    bytes.append(field, 4);
}

void put_address(std::string &bytes, std::uint32_t address)
{
    const std::uint32_t n = htonl(address);
    bytes.append(reinterpret_cast<const char *>(&n), 4);
}

void put_port(std::string &bytes, std::uint16_t port)
{
    // Port 80 becomes 00 50 00 00, the last two bytes being padding that fills the field.
    const std::uint16_t n = htons(port);
    bytes.append(reinterpret_cast<const char *>(&n), 2);
    bytes.append(2, '\0');
}

// Fails when a padding byte is not zero, so that bytes put_protocol could not have written are
// refused. Like the two readers below it checks no bounds: the caller makes sure that four bytes
// follow at.
bool get_protocol(const std::string &bytes, std::size_t at, int &protocol)
{
    protocol = static_cast<unsigned char>(bytes[at]);
    return bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0;
}

std::uint32_t get_address(const std::string &bytes, std::size_t at)
{
    std::uint32_t n = 0;
    memcpy(&n, bytes.data() + at, 4);
    return ntohl(n);
}

bool get_port(const std::string &bytes, std::size_t at, std::uint16_t &port)
{
    std::uint16_t n = 0;
    memcpy(&n, bytes.data() + at, 2);
    port = ntohs(n);
    return bytes[at + 2] == 0 && bytes[at + 3] == 0;
}

// What the callbacks below share during one query. They cannot return an errno through the
// library, so they leave it in error, and query_elements looks there once the exchange is over.
struct reading {
    std::vector<element> &out;
    int error;
};

// Adds to the element's totals instead of setting them, and passes over expressions of other
// kinds; returning 0 keeps the iteration going.
int add_counter(nftnl_expr *e, void *data)
{
    const char *name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    auto *el = static_cast<element *>(data);
    if (name != nullptr && strcmp(name, "counter") == 0) {
        el->packets += nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS);
        el->bytes += nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_BYTES);
    }
    return 0;
}

int copy_element_of(nftnl_set_elem *e, reading *r)
{
    // The counts are added to and a key may be absent, so this relies on a new element starting
    // out empty; entry_of later refuses an empty key by its length.
    element el;
    std::uint32_t len = 0;
    if (const void *key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len))
        el.key.assign(static_cast<const char *>(key), len);
    if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_DATA)) {
        if (const void *value = nftnl_set_elem_get(e, NFTNL_SET_ELEM_DATA, &len))
            el.data.assign(static_cast<const char *>(value), len);
    }
    (void)nftnl_set_elem_expr_foreach(e, add_counter, &el);
    r->out.push_back(std::move(el));
    return 0;
}

// libnftnl calls it: nothing may throw through it.
int copy_element(nftnl_set_elem *e, void *data) noexcept
{
    auto *r = static_cast<reading *>(data);
    try {
        return copy_element_of(e, r);
    } catch (...) {
        // The -1 ends the walk over this message's elements, while the recorded error is what
        // makes the whole query fail.
        r->error = ENOMEM;
        return -1;
    }
}

// Runs for each answering message, and a dump may span several, so elements are appended to out
// and never replace what is there. It answers MNL_CB_OK even after a failure, which is kept in
// r->error instead.
int on_elements(const nlmsghdr *answer, void *data)
{
    auto *r = static_cast<reading *>(data);
    nftnl_set *s = nftnl_set_alloc();
    if (s == nullptr || nftnl_set_elems_nlmsg_parse(answer, s) < 0) {
        r->error = s == nullptr ? ENOMEM : EIO;
    } else {
        (void)nftnl_set_elem_foreach(s, copy_element, r);
    }
    if (s != nullptr)
        nftnl_set_free(s);
    return MNL_CB_OK;
}

nftnl_set *named_set(set_kind kind)
{
    nftnl_set *s = nftnl_set_alloc();
    if (s == nullptr)
        return nullptr;
    nftnl_set_set_str(s, NFTNL_SET_TABLE, table_name);
    nftnl_set_set_str(s, NFTNL_SET_NAME, set_name(kind));
    nftnl_set_set_u32(s, NFTNL_SET_FAMILY, NFPROTO_IPV4);
    return s;
}

// A map's element carries its counter, so that a table laid again keeps what its entries counted.
bool add_element(nftnl_set *s, const element &el, bool counted)
{
    nftnl_set_elem *e = nftnl_set_elem_alloc();
    if (e == nullptr)
        return false;
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, el.key.data(), static_cast<std::uint32_t>(el.key.size()));
    if (!el.data.empty())
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, el.data.data(), static_cast<std::uint32_t>(el.data.size()));
    if (counted && (el.packets != 0 || el.bytes != 0)) {
        nftnl_expr *counter = nftnl_expr_alloc("counter");
        if (counter == nullptr) {
            // Until nftnl_set_elem_add hands it to the set, the element belongs to this function
            // and must be freed here; afterwards it goes with the set.
            nftnl_set_elem_free(e);
            return false;
        }
        nftnl_expr_set_u64(counter, NFTNL_EXPR_CTR_PACKETS, el.packets);
        nftnl_expr_set_u64(counter, NFTNL_EXPR_CTR_BYTES, el.bytes);
        nftnl_set_elem_add_expr(e, counter);
    }
    nftnl_set_elem_add(s, e);
    return true;
}

// Without a key the whole set is dumped; with one, only that element is asked for, and the request
// wants an acknowledgement.
int query_elements(set_kind kind, const std::string *key, std::vector<element> &out, bool owned)
{
    request q;
    if (const int error = netlink_request(q, NFT_MSG_GETSETELEM, key == nullptr ? NLM_F_DUMP : NLM_F_ACK))
        return error;
    q.ignore_interruption = owned;
    nftnl_set *s = named_set(kind);
    if (s == nullptr || (key != nullptr && !add_element(s, element{*key, {}, 0, 0}, false))) {
        if (s != nullptr)
            nftnl_set_free(s);
        return ENOMEM;
    }
    nftnl_set_elems_nlmsg_build_payload(q.header, s);
    // The payload is already written into the request, so the set can go before the query is sent.
    nftnl_set_free(s);
    reading r{out, 0};
    const int error = netlink_query(q, on_elements, &r);
    return error != 0 ? error : r.error;
}

} // namespace

set_kind map_of(const entry &e)
{
    return e.local_addr == 0 ? set_wildcard : set_exact;
}

element element_of(const entry &e, set_kind kind)
{
    element el;
    // A flow set's key begins with the translated destination.
    if (kind == set_exact_flows) {
        put_address(el.key, e.remote_addr);
        put_port(el.key, e.remote_port);
    }
    put_protocol(el.key, e.protocol);
    if (kind == set_keys || kind == set_exact || kind == set_exact_port || kind == set_exact_flows ||
        kind == set_removed)
        put_address(el.key, e.local_addr);
    put_port(el.key, e.local_port);
    if (kind == set_exact || kind == set_wildcard)
        put_address(el.data, e.remote_addr);
    if (kind == set_exact_port || kind == set_wildcard_port) {
        // A map's data is as long as its type, the port's two bytes.
        put_port(el.data, e.remote_port);
        el.data.resize(2);
    }
    return el;
}

bool entry_of(const element &address, const element *port, set_kind map, entry &e)
{
    const bool exact = map == set_exact;
    // An address map laid before the port had a map of its own holds the address, then the port.
    std::string remote = address.data;
    // The port is joined on only when its key is the same, padded to bring the remote end to 8
    // bytes. An address left without its port stays short and is refused by the length check.
    if (remote.size() == data_length(map) && port != nullptr && port->key == address.key &&
        port->data.size() == data_length(port_map_of(map)))
        remote += port->data + std::string(2, '\0');
    // This has to come before the readers below, which index the bytes unchecked.
    if (address.key.size() != key_length(map) || remote.size() != 8)
        return false;
    e = entry{};
    if (!get_protocol(address.key, 0, e.protocol))
        return false;
    std::size_t at = 4;
    if (exact) {
        e.local_addr = get_address(address.key, at);
        at += 4;
    }
    if (!get_port(address.key, at, e.local_port) || !get_port(remote, 4, e.remote_port))
        return false;
    e.remote_addr = get_address(remote, 0);
    // An exact map's entry must name a local address; in the wildcard map it stays 0, as map_of
    // sorts them.
    return (e.protocol == 6 || e.protocol == 17) && e.local_port != 0 && (e.local_addr != 0) == exact &&
           e.remote_addr != 0 && e.remote_port != 0;
}

int read_elements(set_kind kind, std::vector<element> &out, bool owned)
{
    out.clear();
    return query_elements(kind, nullptr, out, owned);
}

int read_element(set_kind kind, const std::string &key, element &out)
{
    std::vector<element> found;
    if (const int error = query_elements(kind, &key, found, false))
        return error;
    // Anything but exactly one element counts as not found, and out is then left as it was.
    if (found.size() != 1)
        return ENOENT;
    out = found.front();
    return 0;
}

int put_elements(batch &b, set_kind kind, std::uint16_t type, bool exclusive, const std::vector<element> &elements)
{
    // No message may be made for an empty list: a delete that names no element is how put_flush
    // empties a whole set.
    if (elements.empty())
        return 0;
    nftnl_set *s = named_set(kind);
    if (s == nullptr)
        return ENOMEM;
    const bool counted = type == NFT_MSG_NEWSETELEM && layout_of(kind).counted;
    for (const element &el : elements) {
        if (!add_element(s, el, counted)) {
            nftnl_set_free(s);
            return ENOMEM;
        }
    }
    nftnl_set_elems_iter *it = nftnl_set_elems_iter_create(s);
    if (it == nullptr) {
        nftnl_set_free(s);
        return ENOMEM;
    }
    // With NLM_F_EXCL the kernel refuses an element that already exists with EEXIST. Deletions
    // take neither flag.
    const std::uint16_t flags = type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE | (exclusive ? NLM_F_EXCL : 0) : 0;
    int error = 0;
    // The elements may not fit in one netlink message, so each round opens another in the batch
    // and the iterator resumes where it stopped, until it reports nothing more.
    for (int more = 1; more > 0 && error == 0;) {
        nlmsghdr *h = batch_message(b, type, flags);
        more = nftnl_set_elems_nlmsg_build_payload_iter(h, it);
        if (more < 0 || !batch_next(b))
            error = ENOMEM;
    }
    nftnl_set_elems_iter_destroy(it);
    nftnl_set_free(s);
    return error;
}

// The message names the set but no elements, which the kernel takes as deleting all of them.
int put_flush(batch &b, set_kind kind)
{
    nftnl_set *s = named_set(kind);
    if (s == nullptr)
        return ENOMEM;
    nlmsghdr *h = batch_message(b, NFT_MSG_DELSETELEM, 0);
    nftnl_set_elems_nlmsg_build_payload(h, s);
    nftnl_set_free(s);
    return batch_next(b) ? 0 : ENOMEM;
}

} // namespace dravelune
