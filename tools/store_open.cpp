// SPDX-License-Identifier: GPL-2.0-or-later
// Picks the store asked for: netfilter's through the keeper, or the emulated facility's.
#include <cstdlib>

#include "client.hpp"
#include "tool_options.hpp"
#include "tool_store.hpp"

namespace {

std::string emulated_state()
{
    const char *state = getenv("DRAVELUNE_STATE");
    return state != nullptr ? state : "";
}

std::size_t netfilter_capacity()
{
    return dravelune::max_capacity;
}

} // namespace

bool open_store(bool emulated, tool_store &store, std::string &error)
{
    if (!emulated) {
        store = {&dravelune::keeper_client_store, netfilter_capacity};
        return true;
    }
    if (emulated_state().empty()) {
        error = "--emulated needs DRAVELUNE_STATE, the directory of the emulated table";
        return false;
    }
    store = {&emulated_store, emulated_capacity};
    return true;
}

std::string emulated_notice()
{
    return "the emulated table in " + shown(emulated_state(), 256) + ", not the kernel's netfilter";
}
