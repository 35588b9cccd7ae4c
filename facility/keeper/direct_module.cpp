// SPDX-License-Identifier: GPL-2.0-or-later
// The netfilter store behind the module's plain calls; nothing thrown leaves it.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "direct_store.hpp"
#include "store.hpp"

namespace {

using namespace dravelune;

// Runs f and turns what it throws into an errno. The five functions below are noexcept and go
// through it, because an exception that left one of them would end the process.
template <typename F> int guarded(F f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

int access() noexcept
{
    return guarded([] { return store_access(); });
}

int change_table(const change *c, std::size_t capacity) noexcept
{
    return guarded([&] { return store_change(*c, capacity); });
}

int listing(void *sink, void (*put)(void *, const char *, std::size_t)) noexcept
{
    return guarded([&] {
        std::string text;
        const int error = store_listing(text);
        // The sink is called only on success, and text dies when the lambda returns, so put must
        // copy the bytes before it returns.
        if (error == 0)
            put(sink, text.data(), text.size());
        return error;
    });
}

int entries(void *sink, void (*put)(void *, const entry *, std::size_t)) noexcept
{
    return guarded([&] {
        std::vector<entry> table;
        const int error = store_entries(table);
        if (error == 0)
            put(sink, table.data(), table.size());
        return error;
    });
}

int replace(const entry *table, std::size_t count, std::size_t capacity) noexcept
{
    // The copy into a vector is made inside the guard, so a failed allocation comes back as
    // ENOMEM.
    return guarded([&] { return store_replace(std::vector<entry>(table, table + count), capacity); });
}

} // namespace

// The initializers follow the field order of direct_store. C linkage keeps the name as dlsym looks
// it up.
extern "C" __attribute__((visibility("default")))
const direct_store dravelune_direct_store = {access, change_table, listing, entries, replace};
