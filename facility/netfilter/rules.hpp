// SPDX-License-Identifier: GPL-2.0-or-later
// The table's rules as the store lays them, for laying and for comparing with those read back.
#pragma once

#include <cstddef>

struct nftnl_rule;

namespace dravelune {

// The rules in the order laid: each one's chain, and the rule built as laid (nullptr when memory
// runs out; the caller frees it).
std::size_t rule_count();
const char *rule_chain(std::size_t i);
nftnl_rule *build_rule(std::size_t i);

} // namespace dravelune
