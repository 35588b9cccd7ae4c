// SPDX-License-Identifier: GPL-2.0-or-later
// Runs netfilter commands through libnftables and tells their refusal as an errno value.
#pragma once

#include <string>

namespace dravelune {

struct nft_answer {
    int error;           // 0, or the errno that the kernel or libnftables gave
    std::string output;  // what a listing printed
    std::string message; // libnftables' error text
};

// Runs a buffer of commands as one transaction, printing every number as a number and resolving
// no name.
nft_answer nft_run(const std::string &commands, bool with_handles = false);

// The errno whose C library text stands in the message, first found; EIO when none does.
int error_in_message(const std::string &message);

} // namespace dravelune
