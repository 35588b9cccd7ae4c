// SPDX-License-Identifier: GPL-2.0-or-later
// The facility's settings from its environment variables, its injected faults and its journal.
#pragma once

#include <cstddef>
#include <string>

namespace dravelune {

enum point { p_socket, p_add, p_delete, p_clear, p_open, p_read, p_close, point_count };

struct fault {
    int error;         // 0: none
    unsigned long nth; // 0: every time
};

struct settings {
    std::string state;     // DRAVELUNE_STATE, empty when unset
    std::string journal;   // DRAVELUNE_JOURNAL
    std::string malformed; // the first setting that does not parse, as NAME=value
    bool absent;
    bool unprivileged;
    std::size_t capacity;
    fault faults[point_count];
};

// Read once, on first use.
const settings &config();

// The error to fail this call of a point with, or 0.
int injected(point p);

// Appends one line to the journal, when there is one.
void journal(const std::string &line);

// "EEXIST" for EEXIST, "0" for 0.
std::string error_text(int error);

} // namespace dravelune
