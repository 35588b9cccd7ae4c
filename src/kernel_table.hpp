// SPDX-License-Identifier: GPL-2.0-or-later
// The record, command codes and channel shared with the kernel's port-forwarding facility.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>

// One forwarding entry as the kernel reads it, in native byte order. The
// gap and reserved fields are named so that value-initialisation zeroes
// every byte handed to the kernel.
struct forward_entry {
    std::int16_t protocol;
    std::uint16_t gap;
    std::uint32_t local_addr;
    std::uint32_t remote_addr;
    std::uint16_t local_port;
    std::uint16_t remote_port;
    std::uint32_t reserved;
};

static_assert(sizeof(forward_entry) == 20, "forward_entry is 20 bytes");
static_assert(offsetof(forward_entry, protocol) == 0, "protocol at 0");
static_assert(offsetof(forward_entry, gap) == 2, "gap at 2");
static_assert(offsetof(forward_entry, local_addr) == 4, "local_addr at 4");
static_assert(offsetof(forward_entry, remote_addr) == 8, "remote_addr at 8");
static_assert(offsetof(forward_entry, local_port) == 12, "local_port at 12");
static_assert(offsetof(forward_entry, remote_port) == 14, "remote_port at 14");
static_assert(offsetof(forward_entry, reserved) == 16, "reserved at 16");

constexpr int CMD_ADD = 1601;
constexpr int CMD_DELETE = 1602;
constexpr int CMD_CLEAR = 1603;
constexpr int CMD_LIST = 10000;

int send_command(int command, const forward_entry *record, socklen_t length);
int list_table();

// The copy behind list_table: the table stream to out, each piece that fgets
// into a 256-byte buffer gives followed by a newline, with read and write
// failures reported and giving -1.
int copy_listing(FILE *table, FILE *out);
