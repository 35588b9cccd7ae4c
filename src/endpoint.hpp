// SPDX-License-Identifier: GPL-2.0-or-later
// Parsing of endpoint arguments, a.b.c.d/port.
#pragma once

#include <cstdint>

long parse_number(const char *text, long min, long max);
int parse_endpoint(const char *text, std::uint32_t *address_out, std::uint16_t *port_out);
