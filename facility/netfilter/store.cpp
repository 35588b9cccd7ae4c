// SPDX-License-Identifier: GPL-2.0-or-later
// The forwarding table kept in the netfilter ruleset of the caller's network namespace.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "nft_command.hpp"
#include "rules.hpp"
#include "netfilter.hpp"
#include "store.hpp"
#include "tracked_flows.hpp"

namespace dravelune {
namespace {

// Every object lives in this one table. "keys" holds the key of every entry (0.0.0.0 for the
// wildcard ones) and is the table's capacity: the kernel refuses an element past its size, and a
// duplicate key, atomically within the transaction that adds the entry.
const char table[] = "ip dravelune";

// Declared with "add", so that a table deleted or damaged underneath is made whole again by the
// next change, inside the same transaction as the change; the rules are laid anew every time.
const char structure[] =
    "add table ip dravelune\n"
    "add set ip dravelune keys { type inet_proto . ipv4_addr . inet_service; size 16384; }\n"
    "add map ip dravelune exact { type inet_proto . ipv4_addr . inet_service : ipv4_addr . inet_service; "
    "size 16384; counter; }\n"
    "add map ip dravelune wildcard { type inet_proto . inet_service : ipv4_addr . inet_service; "
    "size 16384; counter; }\n"
    "add set ip dravelune wildcard_ports { type inet_proto . inet_service; size 16384; }\n"
    "add chain ip dravelune prerouting { type nat hook prerouting priority dstnat; policy accept; }\n"
    "add chain ip dravelune output { type nat hook output priority -100; policy accept; }\n"
    "add chain ip dravelune postrouting { type nat hook postrouting priority srcnat; policy accept; }\n"
    "flush chain ip dravelune prerouting\n"
    "flush chain ip dravelune output\n"
    "flush chain ip dravelune postrouting\n"
    // An exact entry wins: the wildcard lookup is reached only when the exact one finds nothing.
    "add rule ip dravelune prerouting dnat ip to meta l4proto . ip daddr . th dport map @exact\n"
    "add rule ip dravelune prerouting fib daddr type local dnat ip to meta l4proto . th dport map @wildcard\n"
    "add rule ip dravelune output dnat ip to meta l4proto . ip daddr . th dport map @exact\n"
    "add rule ip dravelune output fib daddr type local dnat ip to meta l4proto . th dport map @wildcard\n"
    // Only flows that our entries translated are masqueraded, never onto the loopback device. The
    // lookups go to the sets without counters, so each flow is counted once, at its translation.
    "add rule ip dravelune postrouting oifname \"lo\" accept\n"
    "add rule ip dravelune postrouting ct status dnat meta l4proto tcp "
    "meta l4proto . ct original ip daddr . ct original proto-dst @keys masquerade\n"
    "add rule ip dravelune postrouting ct status dnat meta l4proto udp "
    "meta l4proto . ct original ip daddr . ct original proto-dst @keys masquerade\n"
    "add rule ip dravelune postrouting ct status dnat meta l4proto tcp "
    "meta l4proto . ct original proto-dst @wildcard_ports masquerade\n"
    "add rule ip dravelune postrouting ct status dnat meta l4proto udp "
    "meta l4proto . ct original proto-dst @wildcard_ports masquerade\n";

const char listing_format[] = "%-5s %-21s %-21s %s\n";
const char forwarding_off[] =
    "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses of this host\n";

std::string key_text(const entry &e)
{
    return std::to_string(e.protocol) + " . " + dotted_address(e.local_addr) + " . " + std::to_string(e.local_port);
}

std::string port_key_text(const entry &e)
{
    return std::to_string(e.protocol) + " . " + std::to_string(e.local_port);
}

std::string remote_text(const entry &e)
{
    return dotted_address(e.remote_addr) + " . " + std::to_string(e.remote_port);
}

std::string element_command(const char *verb, const char *object, const std::string &elements)
{
    return std::string(verb) + " element " + table + ' ' + object + " { " + elements + " }\n";
}

// The commands that add these entries; "create" refuses a key that exists.
std::string add_commands(const std::vector<entry> &entries)
{
    std::string keys, exact, wildcard, ports;
    for (const entry &e : entries) {
        keys += (keys.empty() ? "" : ", ") + key_text(e);
        if (e.local_addr == 0) {
            wildcard += (wildcard.empty() ? "" : ", ") + port_key_text(e) + " : " + remote_text(e);
            ports += (ports.empty() ? "" : ", ") + port_key_text(e);
        } else {
            exact += (exact.empty() ? "" : ", ") + key_text(e) + " : " + remote_text(e);
        }
    }
    std::string commands;
    if (!keys.empty())
        commands += element_command("create", "keys", keys);
    if (!exact.empty())
        commands += element_command("create", "exact", exact);
    if (!wildcard.empty()) {
        commands += element_command("create", "wildcard", wildcard);
        commands += element_command("create", "wildcard_ports", ports);
    }
    return commands;
}

std::string delete_commands(const entry &e)
{
    std::string commands = element_command("delete", "keys", key_text(e));
    if (e.local_addr == 0) {
        commands += element_command("delete", "wildcard", port_key_text(e));
        commands += element_command("delete", "wildcard_ports", port_key_text(e));
    } else {
        commands += element_command("delete", "exact", key_text(e));
    }
    return commands;
}

const char flush_commands[] = "flush set ip dravelune keys\n"
                              "flush map ip dravelune exact\n"
                              "flush map ip dravelune wildcard\n"
                              "flush set ip dravelune wildcard_ports\n";

struct listed {
    entry e;
    std::uint64_t flows;
};

bool parse_number(const char *&p, const char *prefix, std::uint64_t max, std::uint64_t &value)
{
    const std::size_t n = strlen(prefix);
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    if (strncmp(p, prefix, n) != 0)
        return false;
    p += n;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(p, &end, 10);
    if (end == p || errno != 0 || v > max)
        return false;
    value = v;
    p = end;
    return true;
}

bool expect(const char *&p, const char *text)
{
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    const std::size_t n = strlen(text);
    if (strncmp(p, text, n) != 0)
        return false;
    p += n;
    return true;
}

bool parse_address(const char *&p, std::uint32_t &address)
{
    std::uint64_t octets[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (!parse_number(p, i == 0 ? "" : ".", 255, octets[i]))
            return false;
    }
    address = static_cast<std::uint32_t>(octets[0] << 24U | octets[1] << 16U | octets[2] << 8U | octets[3]);
    return true;
}

// One element as libnftables prints it with numbers only:
// "6 . 1.2.3.4 . 80 counter packets 1 bytes 60 : 5.6.7.8 . 800", without the address for a wildcard.
bool parse_element(const char *p, bool exact, listed &out)
{
    std::uint64_t protocol = 0, local_port = 0, packets = 0, bytes = 0, remote_port = 0;
    out.e.local_addr = 0;
    if (!parse_number(p, "", 255, protocol))
        return false;
    if (exact && !(expect(p, ".") && parse_address(p, out.e.local_addr)))
        return false;
    if (!parse_number(p, ". ", 65535, local_port) || !parse_number(p, "counter packets ", UINT64_MAX, packets) ||
        !parse_number(p, "bytes ", UINT64_MAX, bytes) || !expect(p, ":") || !parse_address(p, out.e.remote_addr) ||
        !parse_number(p, ". ", 65535, remote_port) || !expect(p, ""))
        return false;
    out.e.protocol = static_cast<int>(protocol);
    out.e.local_port = static_cast<std::uint16_t>(local_port);
    out.e.remote_port = static_cast<std::uint16_t>(remote_port);
    out.flows = packets;
    return *p == '\0';
}

// The elements of one map in a listing: false when the text is not what libnftables prints.
bool parse_map(const std::string &text, const char *name, bool exact, std::vector<listed> &out)
{
    const std::size_t map = text.find(std::string("map ") + name + " {");
    if (map == std::string::npos)
        return false;
    const std::size_t end_of_map = text.find("\n\t}", map);
    const std::size_t start = text.find("elements = {", map);
    if (start == std::string::npos || start > end_of_map)
        return true;
    const std::size_t close = text.find('}', start);
    if (close == std::string::npos)
        return false;
    std::size_t at = start + strlen("elements = {");
    while (at < close) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos || comma > close)
            comma = close;
        listed l{};
        if (!parse_element(text.substr(at, comma - at).c_str(), exact, l))
            return false;
        out.push_back(l);
        at = comma + 1;
    }
    return true;
}

bool listing_order(const listed &a, const listed &b)
{
    return std::tie(a.e.protocol, a.e.local_addr, a.e.local_port) <
           std::tie(b.e.protocol, b.e.local_addr, b.e.local_port);
}

// Every entry with its count, in the listing's order; a table that does not exist is empty. One
// listing per map: libnftables 1.0.6 fails the second of two listings in one buffer.
int read_table(std::vector<listed> &entries)
{
    entries.clear();
    for (const bool exact : {true, false}) {
        const char *name = exact ? "exact" : "wildcard";
        const nft_answer a = nft_run(std::string("list map ip dravelune ") + name + '\n');
        if (a.error == ENOENT)
            continue;
        if (a.error != 0)
            return a.error;
        if (!parse_map(a.output, name, exact, entries))
            return EIO;
    }
    std::sort(entries.begin(), entries.end(), listing_order);
    return 0;
}

// A table whose structure cannot be laid again over what someone else left is replaced whole, once:
// deleted by its handle, so that a table which a concurrent run has made anew meanwhile stays.
void replace_damaged_table()
{
    const char named[] = "table ip dravelune { # handle ";
    const nft_answer a = nft_run("list table ip dravelune\n", true);
    if (a.error != 0 || a.output.rfind(named, 0) != 0)
        return;
    const unsigned long handle = strtoul(a.output.c_str() + strlen(named), nullptr, 10);
    (void)nft_run(std::string("delete table ip handle ") + std::to_string(handle) + '\n');
}

// Laying the rules anew replaces them, and the kernel then waits for every reader of the old ones
// before the change returns, so a change goes alone while every chain holds as many rules as the
// structure lays. A table, set or map that is missing or of another kind fails the change itself.
bool structure_laid()
{
    const std::string text = structure;
    for (const char *chain : {"prerouting", "output", "postrouting"}) {
        const std::string rule = std::string("add rule ") + table + ' ' + chain + ' ';
        long laid = 0;
        for (std::size_t at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1))
            ++laid;
        if (rules_in_chain("dravelune", chain) != laid)
            return false;
    }
    return true;
}

// Runs a change in one transaction, with the table's structure before it unless it is laid. A
// refusal is the change's when the structure alone can be laid (libnftables 1.0.6 names the wrong
// line of a buffer in its message, so the message cannot tell).
int run_change(const std::string &change)
{
    if (structure_laid() && nft_run(change).error == 0)
        return 0;
    nft_answer a = nft_run(structure + change);
    if (a.error != 0 && nft_run(structure).error != 0) {
        replace_damaged_table();
        a = nft_run(structure + change);
    }
    return a.error == ENFILE ? ENOSPC : a.error;
}

// The entry with this key, for its remote endpoint: 0, ENOENT or another errno.
int find_entry(const entry &key, entry &found)
{
    const bool exact = key.local_addr != 0;
    const std::string command = exact ? "get element ip dravelune exact { " + key_text(key) + " }\n"
                                      : "get element ip dravelune wildcard { " + port_key_text(key) + " }\n";
    const nft_answer a = nft_run(command);
    if (a.error != 0)
        return a.error;
    std::vector<listed> entries;
    if (!parse_map(a.output, exact ? "exact" : "wildcard", exact, entries) || entries.size() != 1)
        return EIO;
    found = entries.front().e;
    return 0;
}

bool same_entry(const entry &a, const entry &b)
{
    return a.protocol == b.protocol && a.local_addr == b.local_addr && a.local_port == b.local_port &&
           a.remote_addr == b.remote_addr && a.remote_port == b.remote_port;
}

bool forwarding_is_off()
{
    FILE *f = fopen("/proc/sys/net/ipv4/ip_forward", "re");
    if (f == nullptr)
        return false;
    const int c = fgetc(f);
    (void)fclose(f);
    return c == '0';
}

} // namespace

bool store_active()
{
    return true;
}

int store_access()
{
    return netfilter_access();
}

// The kernel's set size is the capacity here; a smaller one is the file store's testing aid.
int store_change(const change &c, std::size_t /*capacity*/)
{
    if (c.option == opt_add)
        return run_change(add_commands({c.e}));
    if (c.option == opt_delete) {
        entry removed = c.e;
        const int found = find_entry(c.e, removed);
        if (found != 0 && found != ENOENT)
            return found;
        const int error = run_change(delete_commands(c.e));
        if (error != 0)
            return error;
        return found == 0 ? drop_flows({removed}) : 0;
    }
    std::vector<listed> before;
    const int read = read_table(before);
    const int error = run_change(flush_commands);
    if (error != 0 || read != 0)
        return error != 0 ? error : read;
    std::vector<entry> removed;
    removed.reserve(before.size());
    for (const listed &l : before)
        removed.push_back(l.e);
    return drop_flows(removed);
}

int store_listing(std::string &text)
{
    std::vector<listed> entries;
    if (const int error = read_table(entries))
        return error;
    char line[96];
    int n = snprintf(line, sizeof line, listing_format, "proto", "local", "remote", "connections");
    text.assign(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    for (const listed &l : entries) {
        n = snprintf(line, sizeof line, listing_format, protocol_name(l.e.protocol),
                     endpoint_text(l.e.local_addr, l.e.local_port).c_str(),
                     endpoint_text(l.e.remote_addr, l.e.remote_port).c_str(), std::to_string(l.flows).c_str());
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (forwarding_is_off())
        text += forwarding_off;
    return 0;
}

int store_entries(std::vector<entry> &entries)
{
    std::vector<listed> all;
    const int error = read_table(all);
    entries.clear();
    for (const listed &l : all)
        entries.push_back(l.e);
    return error;
}

int store_replace(const std::vector<entry> &entries, std::size_t /*capacity*/)
{
    std::vector<listed> before;
    const int read = read_table(before);
    const int error = run_change(flush_commands + add_commands(entries));
    if (error != 0 || read != 0)
        return error != 0 ? error : read;
    std::vector<entry> removed;
    for (const listed &l : before) {
        if (std::none_of(entries.begin(), entries.end(), [&](const entry &e) { return same_entry(e, l.e); }))
            removed.push_back(l.e);
    }
    return drop_flows(removed);
}

int nft_add_entries(const std::vector<entry> &entries, std::size_t per_transaction)
{
    for (std::size_t at = 0; at < entries.size(); at += per_transaction) {
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + per_transaction));
        if (const int error = run_change(add_commands(std::vector<entry>(first, last))))
            return error;
    }
    return 0;
}

} // namespace dravelune
