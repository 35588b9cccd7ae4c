// SPDX-License-Identifier: GPL-2.0-or-later
// The elements of the table's sets: entries as their bytes, read and written as libnftnl objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netlink.hpp"
#include "layout.hpp"
#include "table.hpp"

namespace dravelune {

struct element {
    std::string key;
    std::string data;          // empty in a set that is not a map
    std::uint64_t packets = 0; // a map element's counter: the flows its entry translated
    std::uint64_t bytes = 0;
};

// The bytes of an entry's element in each set, as the rules' registers hold them.
element element_of(const entry &e, set_kind kind);
// The key an entry (only its key fields set) has in its map.
set_kind map_of(const entry &e);

// The entry that an address map's element stands for, with the port map's element of the same key
// (nullptr: none): false when they are not a valid entry. An element of 8 bytes of data, address
// then port, as an address map laid before the port maps held, needs no port map's.
bool entry_of(const element &address, const element *port, set_kind map, entry &e);

// Every element of a set: 0, dump_interrupted (never so for a table
// `owned` by this process's socket, which nothing else changes).
int read_elements(set_kind kind, std::vector<element> &out, bool owned);

// The element with this key: 0, ENOENT or another errno.
int read_element(set_kind kind, const std::string &key, element &out);

// Adds (NFT_MSG_NEWSETELEM) or deletes (NFT_MSG_DELSETELEM) elements in the batch; an add with
// `exclusive` refuses a key that exists, and a map's element is added with its counter. 0 or ENOMEM.
int put_elements(batch &b, set_kind kind, std::uint16_t type, bool exclusive, const std::vector<element> &elements);

// Deletes every element of the set: 0 or ENOMEM.
int put_flush(batch &b, set_kind kind);

} // namespace dravelune
