// SPDX-License-Identifier: GPL-2.0-or-later
// The saved table the keeper lays when it has no table to take back: --forwards FILE.
#pragma once

#include <string>
#include <vector>

#include "table.hpp"

namespace dravelune {

// The entries of the file: 0, or 1 with the problem as "FILE: reason" or "FILE:LINE: reason". A file
// that is not a regular file is refused at once, never waited on.
int read_boot_file(const std::string &file, std::vector<entry> &entries, std::string &problem);

} // namespace dravelune
