// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: another program committing to the ruleset as fast as it can, for SECONDS: each commit
// creates `table ip churn` anew or deletes it, and at the end the number of commits is printed.
#include <libnftnl/table.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netlink.hpp"

namespace {

int commit(bool create)
{
    dravelune::batch b;
    if (const int error = dravelune::batch_open(b, 0, false))
        return error;
    nftnl_table *t = nftnl_table_alloc();
    if (t == nullptr) {
        dravelune::batch_discard(b);
        return ENOMEM;
    }
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, "churn");
    nlmsghdr *h = dravelune::batch_message(b, create ? NFT_MSG_NEWTABLE : NFT_MSG_DELTABLE, create ? NLM_F_CREATE : 0);
    nftnl_table_nlmsg_build_payload(h, t);
    nftnl_table_free(t);
    if (!dravelune::batch_next(b)) {
        dravelune::batch_discard(b);
        return ENOMEM;
    }
    return dravelune::batch_commit(b);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: nft_churn SECONDS\n");
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(atol(argv[1]) * 1000);
    long commits = 0;
    for (bool create = true; std::chrono::steady_clock::now() < end; create = !create) {
        if (const int error = commit(create)) {
            fprintf(stderr, "nft_churn: %s\n", strerror(error));
            return 1;
        }
        ++commits;
    }
    printf("%ld\n", commits);
    return 0;
}
