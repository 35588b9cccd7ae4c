// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: adds COUNT distinct tcp entries to the netfilter store, a thousand per transaction.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netfilter.hpp"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: nft_fill COUNT\n");
        return 2;
    }
    const unsigned long count = strtoul(argv[1], nullptr, 10);
    std::vector<dravelune::entry> entries;
    for (unsigned long i = 0; i < count; ++i) {
        // 10.200.x.y/1000, all to 10.201.0.1/80.
        const auto local = static_cast<std::uint32_t>(0x0ac80000UL + i / 250 * 256 + i % 250 + 1);
        entries.push_back({6, local, 1000, 0x0ac90001U, 80});
    }
    const int error = dravelune::nft_add_entries(entries, 1000);
    if (error != 0) {
        fprintf(stderr, "nft_fill: %s\n", strerror(error));
        return 1;
    }
    return 0;
}
