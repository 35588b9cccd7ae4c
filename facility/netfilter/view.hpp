// SPDX-License-Identifier: GPL-2.0-or-later
// What a request reads of the table, under one generation, and how far it reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "elements.hpp"
#include "readback.hpp"
#include "table.hpp"

namespace dravelune {

struct listed {
    entry e;
    std::uint64_t flows; // the packets its map element counted: one per flow it translated
    std::uint64_t bytes;
};

struct view {
    std::uint32_t generation = 0;
    table_state state;
    std::array<std::vector<element>, set_count> elements; // those of the readable sets that were read
    std::vector<listed> entries;                          // the valid entries, in the listing's order
    bool stamped = false;                                 // the table is as the store's last change left it
    bool owned = false; // owned by this process's socket: nobody else changes it, no generation matters
};

// What a request reads before it fills its batch, and how far it believes what it read.
struct read_mode {
    bool elements = false; // every element, not only the structure (a table not whole is read so anyway)
    bool flows = false;    // the flow sets' elements too
    // Whether the read is believed only when consistent (see believe()), and, for a read that no
    // batch checked against its generation follows, only when the generation is the same after it.
    enum { as_read, consistent, consistent_unchanged } check = as_read;
};

constexpr read_mode structure_read{};
constexpr read_mode whole_read{true, true, read_mode::as_read};

// Reads the structure, and as `what` says the elements: the maps' valid elements whose key is in
// "keys" (when "keys" can be read) are the entries. A table not whole is read whole. A table that
// is as the store's last change left it is taken as laid, its structure unread. 0 or an errno.
int read_view(view &v, const read_mode &what);

std::unordered_map<std::string, const element *> by_key(const std::vector<element> &elements);
std::vector<entry> entries_of(const view &v);

} // namespace dravelune
