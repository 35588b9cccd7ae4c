// SPDX-License-Identifier: GPL-2.0-or-later
// The netfilter store as a module that the keeper's client loads only when no keeper answers, so
// that a run served by the keeper loads no netfilter library. Plain types cross the boundary: the
// module and its loader may each carry a C++ library of their own.
#pragma once

#include <cstddef>

#include "table.hpp"

namespace dravelune {

struct direct_store {
    int (*access)();
    int (*change)(const change *c, std::size_t capacity);
    // The text or the entries handed to put with sink, once the whole of them is read.
    int (*listing)(void *sink, void (*put)(void *sink, const char *text, std::size_t size));
    int (*entries)(void *sink, void (*put)(void *sink, const entry *entries, std::size_t count));
    int (*replace)(const entry *entries, std::size_t count, std::size_t capacity);
};

inline constexpr char direct_store_file[] = "dravelune-nft-store.so";
inline constexpr char direct_store_symbol[] = "dravelune_direct_store";

} // namespace dravelune
