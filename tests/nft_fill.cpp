// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: adds COUNT distinct tcp entries to the netfilter store, the first through the store and
// the others a thousand per transaction, as the store's own add puts them: inside a user namespace a
// single transaction larger than net.core.wmem_max is refused with EMSGSIZE.
#include <linux/netfilter/nf_tables.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "elements.hpp"
#include "netlink.hpp"
#include "store.hpp"

namespace {

using namespace dravelune;

constexpr std::size_t per_transaction = 1000;

int add_batch(const std::vector<entry> &entries)
{
    batch b;
    if (const int error = batch_open(b, 0, false))
        return error;
    for (const set_kind k : {set_keys, set_exact, set_exact_port, set_exact_flows}) {
        std::vector<element> elements;
        for (const entry &e : entries)
            elements.push_back(element_of(e, k));
        if (const int error = put_elements(b, k, NFT_MSG_NEWSETELEM, true, elements)) {
            batch_discard(b);
            return error;
        }
    }
    return batch_commit(b);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: nft_fill COUNT\n");
        return 2;
    }
    const unsigned long count = strtoul(argv[1], nullptr, 10);
    std::vector<entry> entries;
    for (unsigned long i = 0; i < count; ++i) {
        // 10.200.x.y/1000, all to 10.201.0.1/80.
        const auto local = static_cast<std::uint32_t>(0x0ac80000UL + i / 250 * 256 + i % 250 + 1);
        entries.push_back({6, local, 1000, 0x0ac90001U, 80});
    }
    int error = entries.empty() ? 0 : store_change(change{opt_add, entries.front()}, max_capacity);
    for (std::size_t at = 1; at < entries.size() && error == 0; at += per_transaction) {
        const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + per_transaction));
        error = add_batch(std::vector<entry>(first, last));
    }
    if (error != 0) {
        fprintf(stderr, "nft_fill: %s\n", strerror(error));
        return 1;
    }
    return 0;
}
