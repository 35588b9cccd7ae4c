// SPDX-License-Identifier: GPL-2.0-or-later
// The emulated facility's file store behind that facility's settings, as its preload library applies
// them: they are for tests and for trying, and the netfilter store, which administrators run,
// follows none of them.
#include <cerrno>
#include <vector>

#include "settings.hpp"
#include "store.hpp"
#include "tool_store.hpp"

namespace {

using namespace dravelune;

// A malformed setting, an unprivileged caller and the store's own access, as for the control socket.
int access_table()
{
    if (!config().malformed.empty())
        return EINVAL;
    if (config().unprivileged)
        return EPERM;
    return store_access();
}

// A save reads the table as the listing does, so the listing's fault point fails it.
int entries(std::vector<entry> &table)
{
    if (config().absent)
        return ENOPROTOOPT;
    if (const int error = injected(p_open))
        return error;
    return store_entries(table);
}

// A restore replaces the whole table, as a clear does, so the clear's fault point fails it.
int replace(const std::vector<entry> &table, std::size_t capacity)
{
    if (config().absent)
        return ENOPROTOOPT;
    if (const int error = injected(p_clear))
        return error;
    return store_replace(table, capacity);
}

} // namespace

const store_ops emulated_store = ops_of<access_table, store_change, store_listing, entries, replace>::table;

std::size_t emulated_capacity()
{
    return config().capacity;
}
