// SPDX-License-Identifier: GPL-2.0-or-later
// The closer thread: a queue under a lock, a condition that wakes the thread and an eventfd that
// wakes the loop. Every descriptor queued holds its caller's place in the loop until it is closed,
// so the queue is as bounded as the places are.
#include "closer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace dravelune {
namespace {

struct queue_state {
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::pair<int, uid_t>> to_close;
    std::vector<uid_t> closed;
    int done = -1;
};

// Never destroyed: the thread may still wait on it while the process exits, and a condition's
// destructor waits for its waiters.
queue_state &state()
{
    static auto *s = new queue_state;
    return *s;
}

void close_all()
{
    queue_state &s = state();
    for (;;) {
        std::pair<int, uid_t> next;
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.work.wait(hold, [&] { return !s.to_close.empty(); });
            next = s.to_close.front();
            s.to_close.pop_front();
        }
        (void)close(next.first);
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            s.closed.push_back(next.second);
        }
        const std::uint64_t one = 1;
        (void)!write(s.done, &one, sizeof one);
    }
}

} // namespace

int start_closer()
{
    queue_state &s = state();
    s.done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.done < 0)
        return -1;
    // The thread ends with the process: a close it waits in ends then too.
    try {
        std::thread(close_all).detach();
    } catch (const std::system_error &e) {
        (void)close(s.done);
        s.done = -1;
        errno = e.code().value();
        return -1;
    }
    return s.done;
}

void close_later(int fd, uid_t tag)
{
    queue_state &s = state();
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        s.to_close.emplace_back(fd, tag);
    }
    s.work.notify_one();
}

void take_closed(std::vector<uid_t> &tags)
{
    queue_state &s = state();
    std::uint64_t count = 0;
    (void)!read(s.done, &count, sizeof count);
    const std::lock_guard<std::mutex> hold(s.lock);
    tags.insert(tags.end(), s.closed.begin(), s.closed.end());
    s.closed.clear();
}

} // namespace dravelune
