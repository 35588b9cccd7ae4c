// SPDX-License-Identifier: GPL-2.0-or-later
// What the netfilter store offers beyond the store interface.
#pragma once

#include <string>

namespace dravelune {

// Whether this process owns the table it lays (NFT_TABLE_F_OWNER: only its netlink socket may change
// or delete it, and a flush of the ruleset skips it), and with `persist` whether the table stays,
// unowned, when that socket closes, for the next owner to adopt. An owned table is read and changed
// without regard to other programs' commits. For the keeper, which calls it before any other, shared
// or not: its listing never says that no keeper owns the table.
void nft_set_owned(bool owned, bool persist);

// Makes our table this process's own: adopted with its entries and counters where the kernel
// allows, else laid again owned with them in one transaction; no table, nothing (the next change
// lays it owned). EBUSY for a table another live socket owns, or a `table ip dravelune` that is not
// ours. Where the kernel lacks a flag, `notice` says so, one line each, and what it allows is done.
// 0 or an errno.
int nft_take_table(std::string &notice);

// The descriptor of the process's netlink socket (opened when not yet), which owns the table: for
// handing it on across a restart. -1 with errno set when it cannot be opened.
int nft_netlink_fd();

// Takes a netlink socket an earlier process handed on as the process's own, before any request:
// a table that socket owns is then ours. 0 or an errno (EINVAL: not a netfilter netlink socket).
int nft_adopt_netlink_fd(int fd);

// Deletes our table, entries and all, and drops their flows: 0 (no table, 0 too) or an errno.
int nft_drop_table();

} // namespace dravelune
