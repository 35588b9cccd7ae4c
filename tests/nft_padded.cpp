// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: adds the elements of tcp 10.9.9.9/5003 -> 10.9.9.9/6000 to every set of an existing
// table, in one transaction, as the store's own add would, except that in the maps' and the flow
// set's keys the bytes padding the local port to its register are not zero: no packet's key has
// them, so those elements forward nothing, whatever "keys" holds.
#include <linux/netfilter/nf_tables.h>

#include <cstdio>
#include <cstring>

#include "elements.hpp"
#include "netlink.hpp"

int main()
{
    using namespace dravelune;
    const entry e{6, 0x0a090909U, 5003, 0x0a090909U, 6000};
    batch b;
    int error = batch_open(b, 0, false);
    for (const set_kind k : {set_keys, set_exact, set_exact_port, set_exact_flows}) {
        if (error != 0)
            break;
        element el = element_of(e, k);
        // The local port is the last field of every key: its two bytes, then two of padding.
        if (k != set_keys)
            el.key[el.key.size() - 1] = '\x01';
        error = put_elements(b, k, NFT_MSG_NEWSETELEM, true, {el});
    }
    error = error != 0 ? (batch_discard(b), error) : batch_commit(b);
    if (error != 0) {
        fprintf(stderr, "nft_padded: %s\n", strerror(error));
        return 1;
    }
    return 0;
}
