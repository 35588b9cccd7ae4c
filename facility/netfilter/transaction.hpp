// SPDX-License-Identifier: GPL-2.0-or-later
// The store's one retry loop, and a change or read of the table as one transaction in it.
#pragma once

#include <functional>
#include <vector>

#include "netlink.hpp"
#include "shared.hpp"
#include "table.hpp"
#include "tracked_flows.hpp"
#include "view.hpp"

namespace dravelune {

// How a round ends: with the request's answer, or with another round, which counts against the
// bound unless it only reads more of what the same request needs (a read whole, fewer flags).
struct round_end {
    enum { done, again, again_uncounted } next = done;
    int answer = 0;
};

round_end finished(int answer);
round_end once_more();
round_end once_more_uncounted();

// Runs rounds until one is done, each after a pause that grows as they go by, so that concurrent
// runs part: its answer, or EAGAIN when the rounds run out. `round` is told how many counted ones
// came before it.
int in_rounds(const std::function<round_end(int attempt)> &round);

// A dump that a commit interrupted (NLM_F_DUMP_INTR): the read may be torn, and is read again. A
// signal's EINTR is no such thing: it is the caller's answer.
bool torn_read(int read);

// A batch that its generation check refused (ERESTART): another change committed since the read,
// which is read again.
bool stale_batch(int committed);

// What a request makes of the view it read: its batch to commit, or an answer without one, or the
// table read whole first; the flows dropped after the commit; and the refusals that mean the table
// changed since the read.
struct decision {
    enum { to_commit, to_answer, to_read_whole } next = to_commit;
    int answer = 0;             // the request's answer, when nothing is committed
    std::vector<entry> dropped; // flows dropped after the commit, termination held until they are
    int stale = 0;              // a refusal that says the table changed since the read: read again
    int partial = 0;            // a refusal that says the table must be read whole, on a read that was not
};

decision answering(int error);

// Fills the batch, opened for the view as shared.hpp's generation_checked says, under the view.
using filler = std::function<decision(view &, const read_mode &, batch &)>;

// What a transaction carries from round to round.
struct transaction {
    read_mode what;
    doubt reads;
    flow_drop drop;
};

// One round: reads the table as t.what says, refuses a table that is not ours (EBUSY), lets `fill`
// fill the batch under that read, and commits it. A round whose read was torn or whose batch came
// too late goes again; the answer is 0 exactly when the change committed.
round_end transaction_round(transaction &t, const filler &fill, int attempt);

// The rounds of one change.
int transact(const read_mode &what, const filler &fill);

// The rounds of a read that changes nothing, until one is believed: its view kept in `out`.
int read_believed(const read_mode &what, view &out);

} // namespace dravelune
