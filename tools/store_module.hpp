// SPDX-License-Identifier: GPL-2.0-or-later
// A table store loaded at run time: the file store or the netfilter store, chosen as the facility chooses.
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

// Loads the file store when DRAVELUNE_STATE names a state directory, else the netfilter store:
// the module, or nullptr with the reason.
const store_module *open_store(std::string &error);
