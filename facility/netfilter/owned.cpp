// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's own table: taken over, adopted or laid again owned, and known as laid once read.
#include "owned.hpp"

#include <linux/netfilter/nf_tables.h>

#include <cerrno>

#include "layout.hpp"
#include "readback.hpp"
#include "shared.hpp"
#include "transaction.hpp"
#include "writes.hpp"

namespace dravelune {
namespace {

bool keeper = false;
bool structure_known = false;

// Creates and deletes the table in one batch that cannot commit (its last message deletes a table
// by a handle the kernel never gives), to learn whether the kernel takes these flags: 0 when it
// does, EOPNOTSUPP or EINVAL when it lacks them, or the errno of another refusal.
int try_flags(std::uint32_t flags)
{
    batch b;
    if (const int error = batch_open(b, 0, false))
        return error;
    int error = put_new_table(b, flags);
    if (error == 0)
        error = put_table_delete(b, 0);
    if (error != 0) {
        batch_discard(b);
        return error;
    }
    error = batch_commit(b);
    return error == ENOENT ? 0 : error;
}

bool lacks(int error)
{
    return error == EOPNOTSUPP || error == EINVAL;
}

// The flags this kernel takes of those wanted, each one it lacks said in the notice.
std::uint32_t fewer_flags(std::uint32_t flags, std::string &notice)
{
    if ((flags & table_flag_persist) != 0) {
        notice += "the kernel keeps no table after its owner (it lacks NFT_TABLE_F_PERSIST): the table goes "
                  "when its owner does\n";
        return flags & ~table_flag_persist;
    }
    notice += "the kernel lets no socket own a table (it lacks NFT_TABLE_F_OWNER): other programs can change "
              "the table\n";
    return 0;
}

// Sets the owner flag on an orphaned table: 0 when it committed.
int adopt(std::uint32_t generation, std::uint32_t flags)
{
    batch b;
    if (const int error = batch_open(b, generation, true))
        return error;
    if (const int error = put_table_flags(b, flags)) {
        batch_discard(b);
        return error;
    }
    return batch_commit(b);
}

// Lays the table read whole again with the flags laid, in the current layout, every entry kept
// with its counter: a round of a transaction, its answer 0 when it committed.
round_end lay_again(int attempt)
{
    transaction t{whole_read, {}, {}};
    return transaction_round(
        t,
        [](view &v, const read_mode &, batch &b) {
            int error = put_whole_table(b, v, v.entries);
            if (error == 0)
                error = put_stamp(b, v, true);
            return error != 0 ? answering(error) : decision{};
        },
        attempt);
}

// One round of the take-over: the table's state read whole, then adopted, laid again, or taken as
// it is; another round reads it again, to see it owned.
round_end take_round(std::string &notice, int attempt)
{
    const std::uint32_t flags = laid_flags();
    if ((flags & NFT_TABLE_F_OWNER) == 0)
        return finished(0);
    std::uint32_t generation = 0;
    table_state state;
    int error = netlink_generation(generation);
    if (error == 0)
        error = read_table_state(state, true);
    if (torn_read(error))
        return once_more();
    if (error != 0)
        return finished(error);
    if (state.exists && (!state.ours || state.owned_by_other))
        return finished(EBUSY);
    if (state.owned_by_us && state.whole && state.flags_as_laid) {
        structure_known = true;
        return finished(0);
    }
    if (!state.exists && (error = try_flags(flags)) == EEXIST)
        return once_more(); // a table came meanwhile
    if (state.exists && state.whole && !state.owned_by_us)
        error = adopt(generation, flags);
    // Only an orphaned table takes an owner: any other is laid again owned.
    if (state.exists && (!state.whole || state.owned_by_us || lacks(error) || error == EPERM)) {
        const round_end laid = lay_again(attempt);
        if (laid.next != round_end::done)
            return laid;
        error = laid.answer;
    }
    if (lacks(error)) {
        set_laid_flags(fewer_flags(flags, notice));
        return once_more_uncounted();
    }
    if (stale_batch(error))
        return once_more();
    if (error != 0 || !state.exists)
        return finished(error);
    return once_more();
}

} // namespace

void keep_table(bool owned, bool persist)
{
    keeper = true;
    set_laid_flags(owned ? NFT_TABLE_F_OWNER | (persist ? table_flag_persist : 0) : 0);
}

bool keeper_process()
{
    return keeper;
}

bool owned_structure_known()
{
    return structure_known;
}

void owned_structure_seen()
{
    structure_known = true;
}

int take_table(std::string &notice)
{
    notice.clear();
    return in_rounds([&](int attempt) { return take_round(notice, attempt); });
}

} // namespace dravelune
