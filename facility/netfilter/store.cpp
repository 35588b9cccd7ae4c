// SPDX-License-Identifier: GPL-2.0-or-later
// The forwarding table kept in the netfilter ruleset of the caller's network namespace: the store's
// calls, each answered with an errno whatever goes wrong inside. A table this process owns and one
// it shares go through the same requests; shared.hpp holds what the shared one adds, owned.hpp what
// the owned one does of its own.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "listing.hpp"
#include "netfilter.hpp"
#include "netlink.hpp"
#include "owned.hpp"
#include "requests.hpp"
#include "store.hpp"
#include "view.hpp"

namespace dravelune {
namespace {

// A store call's answer: memory that runs out in the store is an errno for the caller, never the
// end of the process that loaded the store.
template <typename call> int answered(call c)
{
    try {
        const int error = c();
        return error == dump_interrupted ? EAGAIN : error;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

} // namespace

bool store_active()
{
    return true;
}

// The kernel asks CAP_NET_ADMIN of every request, a reading of the generation too; the socket it
// opens is the one the change then uses.
int store_access()
{
    return answered([] {
        std::uint32_t generation = 0;
        const int error = netlink_generation(generation);
        return error == EPERM || error == ENOMEM ? error : 0;
    });
}

// The kernel's set size is the capacity here; a smaller one is the file store's testing aid.
int store_change(const change &c, std::size_t /*capacity*/)
{
    return answered([&] {
        if (c.option == opt_add)
            return add_entries({c.e});
        if (c.option == opt_delete)
            return delete_entry(c.e);
        return replace_entries({});
    });
}

int store_listing(std::string &text)
{
    return answered([&] { return listing(text); });
}

int store_entries(std::vector<entry> &entries)
{
    return answered([&] {
        view v;
        entries.clear();
        if (const int error = read_entries(v))
            return error;
        entries = entries_of(v);
        return 0;
    });
}

int store_replace(const std::vector<entry> &entries, std::size_t /*capacity*/)
{
    return answered([&] { return replace_entries(entries); });
}

void nft_set_owned(bool owned, bool persist)
{
    keep_table(owned, persist);
}

int nft_take_table(std::string &notice)
{
    return answered([&] { return take_table(notice); });
}

int nft_netlink_fd()
{
    try {
        return netlink_fd();
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int nft_adopt_netlink_fd(int fd)
{
    return answered([&] { return netlink_adopt_fd(fd); });
}

int nft_drop_table()
{
    return answered([&] { return drop_table(); });
}

} // namespace dravelune
