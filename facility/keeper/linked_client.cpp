// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's client as the store linked under the netfilter facility's calls.
#include "client.hpp"
#include "store.hpp"

namespace dravelune {

bool store_active()
{
    return true;
}

int store_access()
{
    return keeper_client_store.access();
}

int store_change(const change &c, std::size_t capacity)
{
    return keeper_client_store.change(&c, capacity);
}

int store_listing(std::string &text)
{
    return listing_of(keeper_client_store, text);
}

int store_entries(std::vector<entry> &entries)
{
    return entries_of(keeper_client_store, entries);
}

int store_replace(const std::vector<entry> &entries, std::size_t capacity)
{
    return keeper_client_store.replace(entries.data(), entries.size(), capacity);
}

} // namespace dravelune
