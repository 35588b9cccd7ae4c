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

#include "netfilter.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

const char program[] = "velkornd";
const char socket_name[] = "netlink";

int fail(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

void say(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
}

// The netlink socket that a previous keeper of this service handed to the service manager.
int stored_socket()
{
    char **names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    int found = -1;
    for (int i = 0; i < count; ++i) {
        if (found < 0 && names != nullptr && strcmp(names[i], socket_name) == 0)
            found = SD_LISTEN_FDS_START + i;
        else
            (void)close(SD_LISTEN_FDS_START + i);
    }
    // libsystemd hands the names over in memory from malloc, a NULL-terminated list.
    if (names != nullptr) {
        for (int i = 0; i < count; ++i)
            free(names[i]); // NOLINT(cppcoreguidelines-no-malloc)
        free(names);        // NOLINT(cppcoreguidelines-no-malloc)
    }
    return found;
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

int keep_table(bool shared, const std::vector<entry> *forwards, keeping &k)
{
    k.shared = shared;
    k.managed = getenv("NOTIFY_SOCKET") != nullptr;
    bool taken = false;
    const int handed = k.managed ? stored_socket() : -1;
    // Under a service manager the table goes with the socket it stores when the service stops for
    // good; a hand-run keeper's table persists for the next keeper to adopt. A shared one owns none.
    nft_set_owned(!shared, !shared && !k.managed);
    if (handed >= 0) {
        if (const int error = nft_adopt_netlink_fd(handed))
            return fail(std::string("cannot take back the table's netlink socket: ") + strerror(error));
        taken = true;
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
    if (!taken && forwards != nullptr) {
        if (const int error = store_replace(*forwards, max_capacity))
            return fail(std::string("cannot lay the forwards: ") + strerror(error));
        say("laid " + counted(forwards->size()));
    }
    if (k.managed) {
        int fd = shared ? -1 : nft_netlink_fd();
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
