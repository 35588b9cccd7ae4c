// SPDX-License-Identifier: GPL-2.0-or-later
// The line-by-line listing copy the block copy must equal, and a harness that runs either on scripted streams.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// A read that starts at byte `at` of the table fails once with `error`.
struct read_fault {
    std::size_t at;
    int error;
};

struct listing_input {
    std::string data;
    std::size_t chunk = 0; // the most one read returns; 0: as much as asked
    std::vector<read_fault> faults = {};
};

struct listing_outcome {
    int result;
    std::string out;
    std::string err; // what the copy wrote to standard error
};

bool operator==(const listing_outcome &a, const listing_outcome &b);

// fgets into a 256-byte buffer and puts of each piece, as the listing was first written.
int line_by_line_copy(FILE *table, FILE *out);

// Runs copy from a stream over input.data to a stream that takes `capacity`
// bytes and then fails with ENOSPC (no limit when capacity is npos).
listing_outcome run_copy(int (*copy)(FILE *, FILE *), const listing_input &input,
                         std::size_t capacity = std::string::npos);
