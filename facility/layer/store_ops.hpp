// SPDX-License-Identifier: GPL-2.0-or-later
// A store's calls (store.hpp) as one table of plain functions, so that a program can pick its store
// at run time and a module can hand its store across a boundary where each side may carry a C++
// library of its own: nothing thrown and no library type crosses it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "table.hpp"

namespace dravelune {

struct store_ops {
    int (*access)();
    int (*change)(const change *c, std::size_t capacity);
    // The text or the entries handed to put with sink, once the whole of them is read; put throws
    // nothing.
    int (*listing)(void *sink, void (*put)(void *sink, const char *text, std::size_t size));
    int (*entries)(void *sink, void (*put)(void *sink, const entry *entries, std::size_t count));
    int (*replace)(const entry *entries, std::size_t count, std::size_t capacity);
};

// The caller's side of the two calls that hand something back: store.hpp's shapes through a table.
int listing_of(const store_ops &store, std::string &text);
int entries_of(const store_ops &store, std::vector<entry> &entries);

// The store's side: functions of store.hpp's shapes as a table whose calls answer ENOMEM for a
// failed allocation and EIO for anything else thrown.
template <int (*Access)(), int (*Change)(const change &, std::size_t), int (*Listing)(std::string &),
          int (*Entries)(std::vector<entry> &), int (*Replace)(const std::vector<entry> &, std::size_t)>
struct ops_of {
    template <typename F> static int guarded(F f) noexcept
    {
        try {
            return f();
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        } catch (...) {
            return EIO;
        }
    }

    static int access() noexcept
    {
        return guarded([] { return Access(); });
    }

    static int change_table(const change *c, std::size_t capacity) noexcept
    {
        return guarded([&] { return Change(*c, capacity); });
    }

    static int listing(void *sink, void (*put)(void *, const char *, std::size_t)) noexcept
    {
        return guarded([&] {
            std::string text;
            const int error = Listing(text);
            if (error == 0)
                put(sink, text.data(), text.size());
            return error;
        });
    }

    static int entries(void *sink, void (*put)(void *, const entry *, std::size_t)) noexcept
    {
        return guarded([&] {
            std::vector<entry> table;
            const int error = Entries(table);
            if (error == 0)
                put(sink, table.data(), table.size());
            return error;
        });
    }

    static int replace(const entry *table, std::size_t count, std::size_t capacity) noexcept
    {
        return guarded([&] { return Replace(std::vector<entry>(table, table + count), capacity); });
    }

    static constexpr store_ops table{access, change_table, listing, entries, replace};
};

} // namespace dravelune
