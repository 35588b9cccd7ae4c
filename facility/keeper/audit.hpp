// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's record of who changed the table: one line for each change it carried out, and for
// callers it refused; in the journal with fields of our own under systemd, else on standard error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "table.hpp"

namespace dravelune {

struct caller {
    uid_t uid = 0; // from SO_PEERCRED, as the kernel recorded them at connect()
    pid_t pid = 0;
};

// The text of an add's or a delete's entry, as the line shows it: "tcp 10.0.1.1/8080 -> 10.0.2.2/80",
// or the key alone for a delete.
std::string audited_entry(const change &c);

void audit_change(const change &c, std::size_t cleared, const caller &who);
void audit_replace(std::size_t entries, std::size_t before, const caller &who);

// At notice level, at most a few lines a minute: the rest are counted in the next line written.
void audit_refusal(const caller &who, std::int64_t now_ms);

} // namespace dravelune
