// SPDX-License-Identifier: GPL-2.0-or-later
// Endpoint parsing: dotted-decimal IPv4 address, a slash, a port; no I/O.
#include <cstdlib>
#include <cstring>

#include "endpoint.hpp"

namespace {

constexpr long port_min = 1;
constexpr long port_max = 60999;
constexpr long octet_max = 255;

// The longest endpoint, 255.255.255.255/60999, has 21 characters.
constexpr std::size_t copy_size = 22;

} // namespace

long parse_number(const char *text, long min, long max)
{
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max)
        return -1;
    return value;
}

// A text too long for the working copy is rejected rather than cut, so a
// truncated copy can never be read as a different endpoint.
int parse_endpoint(const char *text, std::uint32_t *address_out, std::uint16_t *port_out)
{
    char copy[copy_size];
    const std::size_t length = strnlen(text, sizeof copy);
    if (length == sizeof copy)
        return -1;
    memcpy(copy, text, length + 1);

    char *slash = strchr(copy, '/');
    if (slash == nullptr)
        return -1;
    *slash = '\0';
    const long port = parse_number(slash + 1, port_min, port_max);
    if (port == -1)
        return -1;
    *port_out = static_cast<std::uint16_t>(port);

    *address_out = 0;
    char *piece = copy;
    for (int i = 0; i < 3; ++i) {
        char *dot = strchr(piece, '.');
        if (dot == nullptr)
            return -1;
        *dot = '\0';
        const long octet = parse_number(piece, 0, octet_max);
        if (octet == -1)
            return -1;
        *address_out = *address_out * 256 + static_cast<std::uint32_t>(octet);
        piece = dot + 1;
    }
    const long octet = parse_number(piece, 0, octet_max);
    if (octet == -1)
        return -1;
    *address_out = *address_out * 256 + static_cast<std::uint32_t>(octet);
    return 0;
}
