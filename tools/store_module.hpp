// SPDX-License-Identifier: GPL-2.0-or-later
// A table store loaded at run time: netfilter's, or the emulated facility's when asked for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "table.hpp"

// The store's calls (see facility/layer/store.hpp), and the capacity that the facility's settings give.
struct store_module {
    const char *name;
    int (*access)();
    int (*entries)(std::vector<dravelune::entry> &entries);
    int (*replace)(const std::vector<dravelune::entry> &entries, std::size_t capacity);
    std::size_t (*capacity)();
};

// The name under which each store module exports its store_module.
inline constexpr char store_symbol[] = "velkorn_store_module";

// Loads the netfilter store, or the emulated facility's file store in DRAVELUNE_STATE when emulated
// is asked for: the module, or nullptr with the reason.
const store_module *open_store(bool emulated, std::string &error);

// The line that says a command acts on the emulated table.
std::string emulated_notice();
