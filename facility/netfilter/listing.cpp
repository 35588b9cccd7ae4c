// SPDX-License-Identifier: GPL-2.0-or-later
// The listing's lines, and the notices read from the table, the host's settings and its routes.
#include "listing.hpp"

#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "local_routes.hpp"
#include "owned.hpp"
#include "requests.hpp"
#include "view.hpp"

namespace dravelune {
namespace {

const char listing_format[] = "%-5s %-21s %-21s %s\n";
const char forwarding_off[] =
    "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses of this host\n";
const char unowned[] = "the table is not protected from a flush of the ruleset: no keeper owns it (systemctl start "
                       "velkorn, or run velkornd)\n";
const char damaged[] = "the table's rules are missing or damaged: its entries do not forward until the next change\n";
const char localnet_off[] = "net.ipv4.conf.all.route_localnet is 0: entries whose local address is in 127.0.0.0/8 "
                            "forward only to addresses of this host\n";
const char remote_loopback[] = "net.ipv4.conf.all.route_localnet is 0: entries whose remote address is in "
                               "127.0.0.0/8 forward only connections made on this host\n";
const char not_local[] = "entries whose local address is not an address of this host forward nothing until it is "
                         "one\n";
const char unmasqueraded[] = "the set exact_flows lacks the element of %zu entr%s: %s connections from other hosts "
                             "leave with the client's own address until a restore of a saved table (velkorn-save, "
                             "then velkorn-restore) lays it again\n";
const char unmatched[] = "the set wildcard_keys lacks the element of %zu entr%s: %s nothing until a restore of "
                         "a saved table (velkorn-save, then velkorn-restore) lays it again\n";
const char no_entry[] = "the map %s holds %zu element%s that %s no entry yet forward%s: a restore of a saved table "
                        "(velkorn-save, then velkorn-restore) removes %s\n";

// Whether the setting at this path is 0: 0 or an errno, a file that cannot be opened for want of
// descriptors an errno too, so that no line of the listing goes missing unsaid.
int reads_zero(const char *path, bool &zero)
{
    zero = false;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? errno : 0;
    zero = fgetc(f) == '0';
    (void)fclose(f);
    return 0;
}

} // namespace

int listing(std::string &text)
{
    view v;
    if (const int error = read_entries(v))
        return error;
    char line[256];
    int n = snprintf(line, sizeof line, listing_format, "proto", "local", "remote", "connections");
    text.assign(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    bool local_loopback = false, remote_in_loopback = false, exact = false;
    std::size_t counted[set_count] = {};
    for (const listed &l : v.entries) {
        n = snprintf(line, sizeof line, listing_format, protocol_name(l.e.protocol),
                     endpoint_text(l.e.local_addr, l.e.local_port).c_str(),
                     endpoint_text(l.e.remote_addr, l.e.remote_port).c_str(), std::to_string(l.flows).c_str());
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
        local_loopback = local_loopback || l.e.local_addr >> 24U == 127;
        remote_in_loopback = remote_in_loopback || l.e.remote_addr >> 24U == 127;
        exact = exact || l.e.local_addr != 0;
        ++counted[map_of(l.e)];
    }
    bool zero = false;
    if (const int error = reads_zero("/proc/sys/net/ipv4/ip_forward", zero))
        return error;
    if (zero)
        text += forwarding_off;
    // A keeper's own listing never says it: it keeps the table, owned or shared.
    if (v.state.exists && !keeper_process() && (v.state.flags & NFT_TABLE_F_OWNER) == 0)
        text += unowned;
    if (v.state.exists && !v.state.whole)
        text += damaged;
    if (local_loopback || remote_in_loopback) {
        if (const int error = reads_zero("/proc/sys/net/ipv4/conf/all/route_localnet", zero))
            return error;
        if (zero && local_loopback)
            text += localnet_off;
        if (zero && remote_in_loopback)
            text += remote_loopback;
    }
    if (exact) {
        // The local routes are what the translation's `fib daddr type local` consults.
        std::vector<address_block> local;
        if (const int error = read_local_routes(local))
            return error;
        const bool foreign = std::any_of(v.entries.begin(), v.entries.end(), [&](const listed &l) {
            return l.e.local_addr != 0 && l.e.local_addr >> 24U != 127 && !is_local(local, l.e.local_addr);
        });
        if (foreign)
            text += not_local;
    }
    // An entry whose companion in its flow set is missing is listed, yet does not work as it says.
    for (const set_kind map : {set_exact, set_wildcard}) {
        const set_kind flows = flow_set_of(map);
        if (!v.state.readable[flows])
            continue;
        std::unordered_set<std::string> held;
        for (const element &el : v.elements[flows])
            held.insert(el.key);
        const std::size_t missing =
            static_cast<std::size_t>(std::count_if(v.entries.begin(), v.entries.end(), [&](const listed &l) {
                return map_of(l.e) == map && held.count(element_of(l.e, flows).key) == 0;
            }));
        if (missing == 0)
            continue;
        const bool one = missing == 1;
        n = snprintf(line, sizeof line, map == set_exact ? unmasqueraded : unmatched, missing, one ? "y" : "ies",
                     map == set_exact ? (one ? "its" : "their") : (one ? "it forwards" : "they forward"));
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // What forwards in our maps without being an entry: a catch-all element, a key that "keys" lacks,
    // anything the store does not read as an entry.
    for (const set_kind map : {set_exact, set_wildcard}) {
        // An address forwards only with its port.
        const std::unordered_map<std::string, const element *> ports = by_key(v.elements[port_map_of(map)]);
        const std::size_t forwarding = static_cast<std::size_t>(
            std::count_if(v.elements[map].begin(), v.elements[map].end(), [&](const element &el) {
                return el.data.size() != data_length(map) || ports.count(el.key) != 0;
            }));
        const std::size_t odd = forwarding - counted[map];
        if (odd == 0)
            continue;
        const bool one = odd == 1;
        n = snprintf(line, sizeof line, no_entry, set_name(map), odd, one ? "" : "s", one ? "is" : "are",
                     one ? "s" : "", one ? "it" : "them");
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return 0;
}

} // namespace dravelune
