// SPDX-License-Identifier: GPL-2.0-or-later
// The store that asks velkornd, or the netfilter store itself when no keeper answers.
#pragma once

#include "store_ops.hpp"

namespace dravelune {

extern const store_ops keeper_client_store;

} // namespace dravelune
