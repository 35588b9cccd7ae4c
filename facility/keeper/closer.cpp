// SPDX-License-Identifier: GPL-2.0-or-later
// The release of a netfilter socket that has sent a message waits until the kernel has freed the
// objects of the last commit on the host (a grace period, tens of milliseconds on a loaded host):
// the keeper's proofs are released here, so that its loop does not wait on them.
#include "closer.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace dravelune {
namespace {

// Past this many waiting, a close is done at once: the descriptors a keeper holds stay bounded.
constexpr std::size_t most_waiting = 64;

struct closer {
    std::mutex lock;
    std::condition_variable woken;
    std::vector<int> waiting;
    bool running = false;
};

void close_all(closer &c)
{
    std::vector<int> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(c.lock);
            c.woken.wait(hold, [&] { return !c.waiting.empty(); });
            taken.swap(c.waiting);
        }
        for (const int fd : taken)
            (void)close(fd);
        taken.clear();
    }
}

closer *started()
{
    static closer *c = [] {
        auto *made = new closer;
        try {
            made->waiting.reserve(most_waiting);
            std::thread(close_all, std::ref(*made)).detach();
            made->running = true;
        } catch (...) {
            made->running = false;
        }
        return made;
    }();
    return c;
}

} // namespace

void close_later(int fd)
{
    closer *c = started();
    if (c->running) {
        const std::lock_guard<std::mutex> hold(c->lock);
        if (c->waiting.size() < most_waiting) {
            c->waiting.push_back(fd);
            c->woken.notify_one();
            return;
        }
    }
    (void)close(fd);
}

} // namespace dravelune
