// SPDX-License-Identifier: GPL-2.0-or-later
// The store module's one export: the store's calls behind the facility's settings, as the preload libraries apply them.
#include <cerrno>

#include "settings.hpp"
#include "store.hpp"
#include "store_module.hpp"

namespace {

using namespace dravelune;

// The emulated facility's settings (a malformed one, an unprivileged caller, faults, the capacity)
// are for tests and for trying: the netfilter store's module, which administrators run, ignores them.
bool test_settings()
{
    return STORE_TEST_SETTINGS != 0;
}

// A malformed setting, an unprivileged caller and the store's own access, as for the control socket.
int access()
{
    if (!test_settings())
        return store_access();
    if (!config().malformed.empty())
        return EINVAL;
    if (config().unprivileged)
        return EPERM;
    return store_access();
}

// A save reads the table as the listing does, so the listing's fault point fails it.
int entries(std::vector<entry> &table)
{
    if (!test_settings())
        return store_entries(table);
    if (config().absent)
        return ENOPROTOOPT;
    if (const int error = injected(p_open))
        return error;
    return store_entries(table);
}

// A restore replaces the whole table, as a clear does, so the clear's fault point fails it.
int replace(const std::vector<entry> &table, std::size_t capacity)
{
    if (!test_settings())
        return store_replace(table, capacity);
    if (config().absent)
        return ENOPROTOOPT;
    if (const int error = injected(p_clear))
        return error;
    return store_replace(table, capacity);
}

std::size_t capacity()
{
    return test_settings() ? config().capacity : max_capacity;
}

} // namespace

extern "C" __attribute__((visibility("default")))
const store_module velkorn_store_module = {STORE_NAME, access, entries, replace, capacity};
