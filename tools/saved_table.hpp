// SPDX-License-Identifier: GPL-2.0-or-later
// The text form of a saved forwarding table, as velkorn-save writes it and velkorn-restore reads it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "table.hpp"

// The lines that velkorn-save writes first, its format's version and where the format is told; comments
// to velkorn-restore.
extern const char saved_header[];

// "tcp 192.168.1.1/80 10.0.0.2/800" and a newline.
std::string format_saved_entry(const dravelune::entry &e);

// The first problem found in a saved table.
struct saved_error {
    std::size_t line; // counted from 1
    std::string reason;
};

// Reads a whole saved table and checks it as a table the facility would hold: every line parses,
// no key (protocol, local address, local port) twice, at most capacity entries, and the add rules.
// True with the entries in the file's order, or false with the first problem.
bool read_saved_table(const std::string &text, std::size_t capacity, std::vector<dravelune::entry> &entries,
                      saved_error &error);
