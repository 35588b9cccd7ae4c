// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the listing's copy against the line-by-line model: same bytes, result and messages on any stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel_table.hpp"
#include "listing_model.hpp"

// The first five bytes script the streams: the most one read returns, the
// kind of read fault and whether the output is limited, the fault's
// position (two bytes, little-endian) and how much the output takes; the
// rest is the table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 5)
        return 0;
    listing_input input;
    input.data.assign(reinterpret_cast<const char *>(data) + 5, size - 5);
    input.chunk = data[0];
    const std::size_t at = (data[2] | static_cast<std::size_t>(data[3]) << 8) % (input.data.size() + 1);
    switch (data[1] & 3) {
    case 1:
        input.faults.push_back({at, EIO});
        break;
    case 2:
        input.faults.push_back({at, EAGAIN});
        break;
    case 3:
        input.faults.push_back({at, EAGAIN});
        input.faults.push_back({at, EAGAIN});
        break;
    default:
        break;
    }
    const std::size_t capacity = (data[1] & 4) != 0 ? static_cast<std::size_t>(data[4]) * 64 : std::string::npos;
    if (!(run_copy(copy_listing, input, capacity) == run_copy(line_by_line_copy, input, capacity)))
        __builtin_trap();
    return 0;
}
