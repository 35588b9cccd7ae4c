// SPDX-License-Identifier: GPL-2.0-or-later
// The table's store that velkorn-save and velkorn-restore act on: netfilter's, or the emulated
// facility's when asked for.
#pragma once

#include <cstddef>
#include <string>

#include "store_ops.hpp"

struct tool_store {
    const dravelune::store_ops *ops;
    std::size_t (*capacity)(); // what the facility's settings give
};

// The emulated facility's file store in DRAVELUNE_STATE, behind that facility's settings.
extern const dravelune::store_ops emulated_store;
std::size_t emulated_capacity();

// The netfilter store, through its keeper, or the emulated facility's when emulated is asked for:
// false with the reason when that cannot be had.
bool open_store(bool emulated, tool_store &store, std::string &error);

// The line that says a command acts on the emulated table.
std::string emulated_notice();
