// SPDX-License-Identifier: GPL-2.0-or-later
// The store module's one export: the store's calls behind the facility's settings, as the preload libraries apply them.
#include <cerrno>

#include "settings.hpp"
#include "store.hpp"
#include "store_module.hpp"

namespace {

using namespace dravelune;

// A malformed setting, an unprivileged caller and the store's own access, as for the control socket.
int access()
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

std::size_t capacity()
{
    return STORE_OWN_CAPACITY ? max_capacity : config().capacity;
}

} // namespace

extern "C" __attribute__((visibility("default")))
const store_module velkorn_store_module = {STORE_NAME, access, entries, replace, capacity};
