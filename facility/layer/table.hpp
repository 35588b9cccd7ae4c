// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated facility's forwarding table: its file format, its listing and its rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dravelune {

constexpr int opt_add = 1601;
constexpr int opt_delete = 1602;
constexpr int opt_clear = 1603;

constexpr std::size_t max_capacity = 16384;
constexpr std::size_t record_size = 20;

struct entry {
    int protocol; // 6 or 17
    std::uint32_t local_addr;
    std::uint16_t local_port;
    std::uint32_t remote_addr;
    std::uint16_t remote_port;
};

// Whether two entries have the same key: protocol, local address and local port.
bool same_key(const entry &a, const entry &b);

// Reads a table file; false when it is not a well-formed table of at most
// max_capacity distinct entries.
bool parse_table(const char *data, std::size_t size, std::vector<entry> &entries);
std::string format_table(const std::vector<entry> &entries);
void append_entry(std::string &text, const entry &e);

// The table as /proc/net/dravelune shows it.
std::string render_listing(const std::vector<entry> &entries);

// An endpoint as address/port and a protocol's name, as the listing shows them.
std::string endpoint_text(std::uint32_t address, std::uint16_t port);
const char *protocol_name(int protocol);

// One request that has passed the checks that need no table. For a delete only the key
// (protocol, local address, local port) is set.
struct change {
    int option; // opt_add, opt_delete or opt_clear
    entry e;
};

// The checks that need no table, on the record's first min(length, record_size) bytes: 0 with
// the change filled in, or EINVAL.
int check_request(int option, const unsigned char *record, std::size_t length, change &c);

// The same checks on a change whose fields came from elsewhere (the keeper's clients), as a whole
// record of those fields: 0, or EINVAL for an unknown option or a protocol no record can hold.
int check_change(const change &asked, change &c);

// The checks that need the table, then the change itself: 0, EEXIST, ENOSPC or ENOENT.
int apply_change(std::vector<entry> &entries, const change &c, std::size_t capacity);

} // namespace dravelune
