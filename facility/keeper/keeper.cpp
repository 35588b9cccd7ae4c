// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's hold on the table: the netlink socket that owns it, the service manager's store of
// that socket across restarts, and the persisted table that a hand-run keeper leaves when killed.
#include "keeper.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_file.hpp"
#include "netfilter.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

const char program[] = "velkornd";

int fail(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

void say(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
}

// A warning where the journal takes the keeper's standard error: the sd-daemon(3) prefix gives its level.
void warn(bool managed, const std::string &message)
{
    (void)fprintf(stderr, "%s%s: %s\n", managed ? SD_WARNING : "", program, message.c_str());
}

std::string counted(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

std::size_t entry_count()
{
    std::vector<entry> entries;
    return store_entries(entries) == 0 ? entries.size() : 0;
}

} // namespace

int keep_table(bool shared, const std::string &forwards, int handed, keeping &k)
{
    k.shared = shared;
    k.managed = getenv("NOTIFY_SOCKET") != nullptr;
    bool taken = false;
    // Under a service manager the table goes with the socket it stores when the service stops for
    // good; a hand-run keeper's table persists for the next keeper to adopt. A shared one owns none.
    nft_set_owned(!shared, !shared && !k.managed);
    if (handed >= 0) {
        if (const int error = nft_adopt_netlink_fd(handed))
            return fail(std::string("cannot take back the table's netlink socket: ") + strerror(error));
        taken = true;
        // A keeper of an earlier version may have laid it in an earlier layout: it is laid again
        // in this one, with every entry and counter.
        std::string notice;
        if (const int error = nft_take_table(notice))
            return fail(std::string("cannot take the table back: ") + strerror(error));
        say("took the table back from the previous keeper, with its " + counted(entry_count()) + " and counters");
    } else if (!shared) {
        std::string notice;
        const int error = nft_take_table(notice);
        if (!notice.empty())
            say(notice);
        if (error == EBUSY)
            return fail("table ip dravelune is not ours, or another program owns it: not started");
        if (error != 0)
            return fail(std::string("cannot take the table over: ") + strerror(error));
    }
    if (!taken) {
        const std::size_t kept = entry_count();
        taken = kept > 0;
        if (taken)
            say("took the table over, with its " + counted(kept) + " and counters");
    }
    // The file's errors stop only a start that would lay it: a table taken back is served whatever
    // the file holds, and the file is only told to be wrong.
    std::vector<entry> entries;
    std::string problem;
    if (!forwards.empty() && read_boot_file(forwards, entries, problem) != 0) {
        if (!taken)
            return fail(problem);
        warn(k.managed, problem + "; the table taken back is kept, the file is not laid");
    } else if (!taken && !forwards.empty()) {
        if (const int error = store_replace(entries, max_capacity))
            return fail(std::string("cannot lay the forwards: ") + strerror(error));
        say("laid " + counted(entries.size()));
    }
    if (k.managed) {
        // A socket taken back is in the store still: storing it again would overflow the store.
        int fd = shared || handed >= 0 ? -1 : nft_netlink_fd();
        if (fd >= 0)
            (void)sd_pid_notify_with_fds(0, 0, "FDSTORE=1\nFDNAME=netlink", &fd, 1);
        (void)sd_notify(0, "READY=1");
    }
    say(shared ? "keeps the table, shared with other programs" : "keeps the table");
    return 0;
}

void release_table(const keeping &k)
{
    if (k.shared || k.managed)
        return;
    if (const int error = nft_drop_table())
        say(std::string("cannot remove the table: ") + strerror(error));
}

} // namespace dravelune
