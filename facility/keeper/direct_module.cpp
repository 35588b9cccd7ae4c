// SPDX-License-Identifier: GPL-2.0-or-later
// dravelune-nft-store.so: the netfilter store as a table of plain calls, which the keeper's client
// loads only when no keeper answers, so that a run served by the keeper loads no netfilter library.
#include "store.hpp"
#include "store_ops.hpp"

using namespace dravelune;

extern "C" __attribute__((visibility("default"))) const store_ops dravelune_direct_store =
    ops_of<store_access, store_change, store_listing, store_entries, store_replace>::table;
