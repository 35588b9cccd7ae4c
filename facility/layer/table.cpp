// SPDX-License-Identifier: GPL-2.0-or-later
// The facility's table: the kernel's rules, the listing, and a text file independent of the architecture.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "table.hpp"

namespace dravelune {
namespace {

const char header[] = "dravelune-table 1\n";

// Columns wide enough for the longest endpoint, 255.255.255.255/65535.
const char listing_format[] = "%-5s %-21s %s\n";

// A hash of the protocol, local address and local port; two keys may share it.
std::uint64_t key_hash(const entry &e)
{
    const std::uint64_t key =
        std::uint64_t{static_cast<std::uint16_t>(e.protocol)} << 48 | std::uint64_t{e.local_addr} << 16 | e.local_port;
    return key * 0x9e3779b97f4a7c15ULL;
}

// Open addressing over a table at least twice the entry count. A slot holds an entry's index plus
// one, and entries that meet in a slot are told apart by their keys, not by their hashes.
bool all_distinct(const std::vector<entry> &entries)
{
    std::size_t size = 16;
    while (size < entries.size() * 2)
        size <<= 1U;
    std::vector<std::size_t> slots(size, 0);
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const entry &e = entries[n];
        std::size_t i = static_cast<std::size_t>(key_hash(e) >> 32U) & (size - 1);
        while (slots[i] != 0) {
            if (same_key(entries[slots[i] - 1], e))
                return false;
            i = (i + 1) & (size - 1);
        }
        slots[i] = n + 1;
    }
    return true;
}

std::size_t find(const std::vector<entry> &entries, const entry &key)
{
    std::size_t i = 0;
    while (i < entries.size() && !same_key(entries[i], key))
        ++i;
    return i;
}

// The record's fields as the facility reads them, in native order.
struct request {
    std::size_t length;
    std::int16_t protocol;
    std::uint32_t local_addr;
    std::uint32_t remote_addr;
    std::uint16_t local_port;
    std::uint16_t remote_port;
};

bool bad_length(const request &r)
{
    return r.length != record_size;
}

bool bad_protocol(const request &r)
{
    return r.protocol != 6 && r.protocol != 17;
}

bool zero_port(const request &r)
{
    return r.local_port == 0 || r.remote_port == 0;
}

bool zero_remote(const request &r)
{
    return r.remote_addr == 0;
}

// The refusals that need no table, in the order they are checked; all answer EINVAL. Those that
// need the table follow in apply_change: EEXIST, then ENOSPC for an add, ENOENT for a delete.
struct refusal {
    int option;
    bool (*holds)(const request &);
};
// clang-format off
const refusal refusals[] = {
    {opt_add,    bad_length},
    {opt_add,    bad_protocol},
    {opt_add,    zero_port},
    {opt_add,    zero_remote},
    {opt_delete, bad_length},
    {opt_delete, bad_protocol},
};
// clang-format on

// Reads a strict decimal: one to five digits, no sign, no blank, no leading zero. The text is
// known to end in a newline, which stops the scan.
const char *scan_number(const char *p, unsigned max, unsigned &value)
{
    const char *start = p;
    unsigned v = 0;
    while (static_cast<unsigned char>(*p - '0') < 10) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (++p - start > 5)
            return nullptr;
    }
    if (p == start || (p - start > 1 && *start == '0') || v > max)
        return nullptr;
    value = v;
    return p;
}

// One line, "tcp 1.2.3.4 80 5.6.7.8 800", whose newline is at nl.
bool parse_line(const char *p, const char *nl, entry &e)
{
    if (nl - p < 4)
        return false;
    if (memcmp(p, "tcp ", 4) == 0)
        e.protocol = 6;
    else if (memcmp(p, "udp ", 4) == 0)
        e.protocol = 17;
    else
        return false;
    p += 4;
    static const char separators[10] = {'.', '.', '.', ' ', ' ', '.', '.', '.', ' ', '\n'};
    static const unsigned limits[10] = {255, 255, 255, 255, 65535, 255, 255, 255, 255, 65535};
    unsigned v[10];
    for (int i = 0; i < 10; ++i) {
        p = scan_number(p, limits[i], v[i]);
        if (p == nullptr || *p != separators[i])
            return false;
        ++p;
    }
    e.local_addr = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    e.local_port = static_cast<std::uint16_t>(v[4]);
    e.remote_addr = v[5] << 24 | v[6] << 16 | v[7] << 8 | v[8];
    e.remote_port = static_cast<std::uint16_t>(v[9]);
    return p == nl + 1 && e.local_port != 0 && e.remote_port != 0 && e.remote_addr != 0;
}

// The table file is rewritten whole on every change, so numbers are written by hand, not with printf.
char *put_number(char *out, unsigned value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// The decimal text of every octet, so that an address is four copies.
struct octet_text {
    char digits[3];
    std::uint8_t length;
};
struct octet_table {
    octet_text octets[256];
};
constexpr octet_table make_octet_table()
{
    octet_table t{};
    for (unsigned v = 0; v < 256; ++v) {
        octet_text &o = t.octets[v];
        if (v >= 100)
            o = {{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                  static_cast<char>('0' + v % 10)},
                 3};
        else if (v >= 10)
            o = {{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0}, 2};
        else
            o = {{static_cast<char>('0' + v), 0, 0}, 1};
    }
    return t;
}
constexpr octet_table octet_texts = make_octet_table();

char *put_octet(char *out, unsigned value)
{
    const octet_text &o = octet_texts.octets[value & 255U];
    memcpy(out, o.digits, sizeof o.digits);
    return out + o.length;
}

char *put_dotted(char *out, std::uint32_t a)
{
    out = put_octet(out, a >> 24);
    *out++ = '.';
    out = put_octet(out, a >> 16);
    *out++ = '.';
    out = put_octet(out, a >> 8);
    *out++ = '.';
    return put_octet(out, a);
}

} // namespace

std::string endpoint_text(std::uint32_t address, std::uint16_t port)
{
    char text[24];
    char *end = put_dotted(text, address);
    *end++ = '/';
    end = put_number(end, port);
    return std::string(text, end);
}

const char *protocol_name(int protocol)
{
    return protocol == 6 ? "tcp" : "udp";
}

bool parse_table(const char *data, std::size_t size, std::vector<entry> &entries)
{
    entries.clear();
    const std::size_t header_size = sizeof header - 1;
    if (size < header_size || memcmp(data, header, header_size) != 0)
        return false;
    const char *p = data + header_size;
    const char *end = data + size;
    entries.reserve(std::min(size / 24, max_capacity));
    while (p < end) {
        const auto *nl = static_cast<const char *>(memchr(p, '\n', static_cast<std::size_t>(end - p)));
        entry e{};
        if (nl == nullptr || entries.size() == max_capacity || !parse_line(p, nl, e))
            return false;
        entries.push_back(e);
        p = nl + 1;
    }
    return all_distinct(entries);
}

void append_entry(std::string &text, const entry &e)
{
    char line[64];
    char *end = line;
    for (const char *name = protocol_name(e.protocol); *name != '\0'; ++name)
        *end++ = *name;
    *end++ = ' ';
    end = put_dotted(end, e.local_addr);
    *end++ = ' ';
    end = put_number(end, e.local_port);
    *end++ = ' ';
    end = put_dotted(end, e.remote_addr);
    *end++ = ' ';
    end = put_number(end, e.remote_port);
    *end++ = '\n';
    text.append(line, end);
}

std::string format_table(const std::vector<entry> &entries)
{
    std::string text = header;
    text.reserve(text.size() + entries.size() * 48);
    for (const entry &e : entries)
        append_entry(text, e);
    return text;
}

std::string render_listing(const std::vector<entry> &entries)
{
    std::string text;
    char line[80];
    int n = snprintf(line, sizeof line, listing_format, "proto", "local", "remote");
    text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    for (const entry &e : entries) {
        n = snprintf(line, sizeof line, listing_format, protocol_name(e.protocol),
                     endpoint_text(e.local_addr, e.local_port).c_str(),
                     endpoint_text(e.remote_addr, e.remote_port).c_str());
        text.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return text;
}

int check_request(int option, const unsigned char *record, std::size_t length, change &c)
{
    request r{};
    r.length = length;
    if (length >= record_size) {
        memcpy(&r.protocol, record + 0, 2);
        memcpy(&r.local_addr, record + 4, 4);
        memcpy(&r.remote_addr, record + 8, 4);
        memcpy(&r.local_port, record + 12, 2);
        memcpy(&r.remote_port, record + 14, 2);
    }
    for (const refusal &f : refusals) {
        if (f.option == option && f.holds(r))
            return EINVAL;
    }
    c = {option, {r.protocol, r.local_addr, r.local_port, r.remote_addr, r.remote_port}};
    return 0;
}

int check_change(const change &asked, change &c)
{
    const bool known = asked.option == opt_add || asked.option == opt_delete || asked.option == opt_clear;
    // The record's protocol field is two bytes, which the facility reads signed (-1: none given).
    if (!known || asked.e.protocol < INT16_MIN || asked.e.protocol > INT16_MAX)
        return EINVAL;
    const request r{record_size,        static_cast<std::int16_t>(asked.e.protocol),
                    asked.e.local_addr, asked.e.remote_addr,
                    asked.e.local_port, asked.e.remote_port};
    for (const refusal &f : refusals) {
        if (f.option == asked.option && f.holds(r))
            return EINVAL;
    }
    c = asked;
    return 0;
}

int apply_change(std::vector<entry> &entries, const change &c, std::size_t capacity)
{
    const std::size_t at = find(entries, c.e);
    switch (c.option) {
    case opt_add:
        if (at != entries.size())
            return EEXIST;
        if (entries.size() >= capacity)
            return ENOSPC;
        entries.push_back(c.e);
        return 0;
    case opt_delete:
        if (at == entries.size())
            return ENOENT;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
        return 0;
    case opt_clear:
        entries.clear();
        return 0;
    default:
        return ENOPROTOOPT;
    }
}

bool same_key(const entry &a, const entry &b)
{
    return a.protocol == b.protocol && a.local_addr == b.local_addr && a.local_port == b.local_port;
}

} // namespace dravelune
