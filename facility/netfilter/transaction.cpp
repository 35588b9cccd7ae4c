// SPDX-License-Identifier: GPL-2.0-or-later
// The rounds a request takes, and the one a change or a read of the table takes in them.
#include "transaction.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace dravelune {
namespace {

// A change read under one generation and refused because another committed meanwhile is read
// and tried again; concurrent runs of the tool finish within far fewer rounds.
constexpr int attempts = 200;
// The rounds that only read more of what a request needs: a read whole, a flag the kernel lacks.
constexpr int uncounted_rounds = 8;

// Each process draws its own pauses, and leaves the program's random() alone.
void pause_before(int attempt)
{
    const long most = 20000L * std::min(attempt + 1, 50);
    std::uint64_t draw = 0;
    if (getrandom(&draw, sizeof draw, GRND_NONBLOCK) != sizeof draw)
        draw = static_cast<std::uint64_t>(attempt) * 7919U + static_cast<std::uint64_t>(getpid());
    timespec t{0, static_cast<long>(draw % static_cast<std::uint64_t>(most))};
    (void)nanosleep(&t, nullptr);
}

int refused_as(int error)
{
    return error == ENFILE ? ENOSPC : error;
}

// Commits the filled batch, with the drop of its flows made ready before and done after, before
// any termination signal that came meanwhile acts: a flow that cannot be dropped then does not
// undo the change.
int commit_decided(batch &b, const decision &d, flow_drop &drop)
{
    if (d.dropped.empty())
        return batch_commit(b);
    int error = prepare_drop(drop, d.dropped);
    if (error != 0) {
        batch_discard(b);
        return error;
    }
    sigset_t old;
    hold_termination(old);
    try {
        error = batch_commit(b);
        if (error == 0)
            (void)finish_drop(drop);
    } catch (...) {
        release_termination(old);
        throw;
    }
    release_termination(old);
    return error;
}

// A round that `fill` follows, or, without one, the read kept in `out`.
round_end one_round(transaction &t, const filler *fill, view *out, int attempt)
{
    view v;
    int error = read_view(v, t.what);
    if (error == 0 && v.state.exists && !v.state.ours)
        return finished(EBUSY);
    bool believed = true;
    if (error == 0)
        error = believe(v, t.what, t.reads, attempt, believed);
    if (torn_read(error))
        return once_more();
    if (error != 0)
        return finished(error);
    if (!believed)
        return once_more();
    if (fill == nullptr) {
        *out = std::move(v);
        return finished(0);
    }
    batch b;
    decision d;
    try {
        if ((error = batch_open(b, v.generation, generation_checked(v, t.what))) != 0)
            return finished(error);
        d = (*fill)(v, t.what, b);
        if (d.next == decision::to_commit)
            error = commit_decided(b, d, t.drop);
    } catch (...) {
        // The caller answers ENOMEM; the batch is not left behind.
        batch_discard(b);
        throw;
    }
    if (d.next != decision::to_commit) {
        batch_discard(b);
        if (d.next == decision::to_answer)
            return finished(d.answer);
        // Read whole, in a round that counts only when the read was whole already.
        const bool counts = t.what.elements;
        t.what = whole_read;
        return counts ? once_more() : once_more_uncounted();
    }
    if (stale_batch(error) || (d.stale != 0 && error == d.stale))
        return once_more();
    if (d.partial != 0 && error == d.partial && !t.what.elements) {
        t.what = whole_read;
        return once_more_uncounted();
    }
    return finished(refused_as(error));
}

} // namespace

round_end finished(int answer)
{
    return round_end{round_end::done, answer};
}

round_end once_more()
{
    return round_end{round_end::again, 0};
}

round_end once_more_uncounted()
{
    return round_end{round_end::again_uncounted, 0};
}

int in_rounds(const std::function<round_end(int attempt)> &round)
{
    int counted = 0, uncounted = 0;
    while (counted < attempts && uncounted <= uncounted_rounds) {
        if (counted > 0)
            pause_before(counted);
        const round_end r = round(counted);
        if (r.next == round_end::done)
            return r.answer;
        if (r.next == round_end::again)
            ++counted;
        else
            ++uncounted;
    }
    return EAGAIN;
}

bool torn_read(int read)
{
    return read == dump_interrupted;
}

bool stale_batch(int committed)
{
    return committed == ERESTART;
}

decision answering(int error)
{
    decision d;
    d.next = decision::to_answer;
    d.answer = error;
    return d;
}

round_end transaction_round(transaction &t, const filler &fill, int attempt)
{
    return one_round(t, &fill, nullptr, attempt);
}

int transact(const read_mode &what, const filler &fill)
{
    transaction t{what, {}, {}};
    return in_rounds([&](int attempt) { return one_round(t, &fill, nullptr, attempt); });
}

int read_believed(const read_mode &what, view &out)
{
    transaction t{what, {}, {}};
    return in_rounds([&](int attempt) { return one_round(t, nullptr, &out, attempt); });
}

} // namespace dravelune
