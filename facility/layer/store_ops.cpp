// SPDX-License-Identifier: GPL-2.0-or-later
// The caller's side of a store's table: what the store hands over, copied into the caller's types.
#include "store_ops.hpp"

namespace dravelune {
namespace {

// A copy that cannot be made is told after the store's call, which put must not throw into.
template <typename To> struct sink {
    To *to;
    bool whole;
};

} // namespace

int listing_of(const store_ops &store, std::string &text)
{
    sink<std::string> into{&text, true};
    const int error = store.listing(&into, [](void *to, const char *listed, std::size_t size) {
        auto *s = static_cast<sink<std::string> *>(to);
        try {
            s->to->assign(listed, size);
        } catch (...) {
            s->whole = false;
        }
    });
    return error == 0 && !into.whole ? ENOMEM : error;
}

int entries_of(const store_ops &store, std::vector<entry> &entries)
{
    sink<std::vector<entry>> into{&entries, true};
    const int error = store.entries(&into, [](void *to, const entry *listed, std::size_t count) {
        auto *s = static_cast<sink<std::vector<entry>> *>(to);
        try {
            s->to->assign(listed, listed + count);
        } catch (...) {
            s->whole = false;
        }
    });
    return error == 0 && !into.whole ? ENOMEM : error;
}

} // namespace dravelune
