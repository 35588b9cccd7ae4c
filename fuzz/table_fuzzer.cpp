// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the emulated facility's reading of its table file: any bytes are refused or read, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<dravelune::entry> entries;
    if (!dravelune::parse_table(text, size, entries))
        return 0;
    // A table that reads is in its one written form: writing it back gives the same bytes.
    if (entries.size() > dravelune::max_capacity || dravelune::format_table(entries) != std::string(text, size))
        __builtin_trap();
    dravelune::render_listing(entries);
    return 0;
}
