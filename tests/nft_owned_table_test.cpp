// SPDX-License-Identifier: GPL-2.0-or-later
// The table owned by one process's netlink socket, as the keeper holds it, each test in a namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

class OwnedTable : public NetfilterNamespace {
protected:
    // Runs the script with `say COMMAND` sending one command to an owning process (tests/nft_owner.cpp,
    // behind the test wrapper) and printing its answer; the process ends with the script, and must
    // end well.
    std::string with_owner(const std::string &script)
    {
        const std::string out = shell("coproc K { exec ${VELKORN_TEST_WRAPPER} " NFT_OWNER "; }; p=$K_PID; "
                                      "say() { echo \"$*\" >&${K[1]}; while read -r -t 20 r <&${K[0]}; do echo \"$r\"; "
                                      "case $r in ok|[A-Z]*) break;; esac; done; }; " +
                                      script + "; exec {K[1]}>&-; wait $p; echo \"owner $?\"; wait");
        const std::size_t last = out.rfind("owner ");
        EXPECT_EQ(last == std::string::npos ? "" : out.substr(last), "owner 0\n") << script;
        return out.substr(0, last);
    }
};

const std::string entries_80 = "proto local                 remote                connections\n"
                               "tcp   10.9.9.9/80           10.1.1.1/80           0\n"
                               "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses "
                               "of this host\n";

struct foreign_case {
    const char *what;
    const char *command;
    int status; // nft's
};

// Whatever another program does to the ruleset, the owned table stays exactly as it is, and the
// owner changes it as before.
TEST_F(OwnedTable, ForeignProgramsCannotChangeIt)
{
    const foreign_case cases[] = {
        {"flush ruleset", "nft flush ruleset", 0},
        {"a Debian nftables.conf",
         "printf 'flush ruleset\\ntable inet filter {\\n chain input { type filter hook input priority 0; }\\n}\\n' "
         "| nft -f -",
         0},
        {"add an element", "nft add element ip dravelune keys '{ tcp . 1.2.3.4 . 5 }'", 1},
        {"delete an element", "nft delete element ip dravelune exact '{ tcp . 10.9.9.9 . 80 }'", 1},
        {"flush the table", "nft flush table ip dravelune", 1},
        {"add a chain", "nft add chain ip dravelune c", 1},
        {"delete the table", "nft delete table ip dravelune", 1},
    };
    for (const auto &c : cases) {
        const std::string out = with_owner(std::string("say own 0; say add tcp 10.9.9.9/80 10.1.1.1/80; "
                                                       "before=$(nft list table ip dravelune); ") +
                                           c.command +
                                           " >/dev/null 2>&1; echo status $?; "
                                           "[ \"$(nft list table ip dravelune)\" = \"$before\" ] && echo same; "
                                           "say add tcp 10.9.9.9/81 10.1.1.1/80; say del tcp 10.9.9.9/81; say list");
        EXPECT_EQ(out, "ok\nok\nstatus " + std::to_string(c.status) + "\nsame\nok\nok\n" + entries_80 + "ok\n")
            << c.what;
        EXPECT_EQ(shell("nft list tables ip"), "") << c.what << ": the table goes with its owner";
        shell("nft flush ruleset");
    }
}

// Another program's commits between the owner's read and its commit do not make it fail.
TEST_F(OwnedTable, ChangesSucceedBesideAnUnthrottledWriter)
{
    const std::string out =
        with_owner("f=$(mktemp); " NFT_CHURN " 60 >/dev/null & w=$!; say own 0 >>$f; "
                   "for i in $(seq 1 200); do say add tcp 10.9.9.9/$((1000+i)) 10.1.1.1/80 >>$f; "
                   "say del tcp 10.9.9.9/$((1000+i)) >>$f; done; kill $w; wait $w; sort $f | uniq -c; rm -f $f");
    EXPECT_EQ(out, "    401 ok\n");
}

struct take_case {
    const char *what;
    std::string before; // lays the table with one udp entry that has counted one flow
    bool adopted;       // the table kept (its handle), not laid again
};

// The owner takes our table as it finds it, with every entry and its count.
TEST_F(OwnedTable, TakesOurTableWithEntriesAndCounters)
{
    const std::string add = "say add udp 10.9.9.9/5000 127.0.0.1/6000; echo x >/dev/udp/10.9.9.9/5000";
    const take_case cases[] = {
        {"laid by a process that does not own it", add, false},
        {"left by an owner that persisted it", "say own 1; " + add, true},
        {"its rules flushed", add + "; nft flush chain ip dravelune prerouting", false},
    };
    const std::string listed = "proto local                 remote                connections\n"
                               "udp   10.9.9.9/5000         127.0.0.1/6000        1\n"
                               "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to "
                               "addresses of this host\n"
                               "net.ipv4.conf.all.route_localnet is 0: entries whose remote address is in "
                               "127.0.0.0/8 forward only connections made on this host\n";
    const std::string handle = "nft -a list table ip dravelune | head -1 | grep -o 'handle [0-9]*'";
    for (const auto &c : cases) {
        with_owner(c.before);
        const std::string first = shell(handle);
        ASSERT_NE(first, "") << c.what;
        EXPECT_EQ(with_owner("say own 1; say list; nft add element ip dravelune keys '{ tcp . 1.2.3.4 . 5 }' "
                             "2>/dev/null || echo refused"),
                  "ok\n" + listed + "ok\nrefused\n")
            << c.what;
        EXPECT_EQ(shell(handle) == first, c.adopted) << c.what;
        shell("nft delete table ip dravelune");
    }
}

struct busy_case {
    const char *what;
    const char *script;
};

TEST_F(OwnedTable, RefusesATableThatIsNotOursOrOwnedByAnother)
{
    const busy_case cases[] = {
        {"a foreign table of the name", "nft add table ip dravelune; say own 1"},
        {"owned by a live process",
         "coproc H { exec " NFT_OWNER "; }; printf 'own 0\\nadd tcp 10.9.9.9/80 10.1.1.1/80\\n' >&${H[1]}; "
         "read -r -t 10 r <&${H[0]}; read -r -t 10 r <&${H[0]}; say own 1; exec {H[1]}>&-"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(with_owner(c.script), "Device or resource busy\n") << c.what;
        shell("nft flush ruleset; nft delete table ip dravelune");
    }
}

// With persist the table outlives its owner, unowned, for the next one; without, it goes with it
// unless the owner's socket is handed on.
TEST_F(OwnedTable, OutlivesItsOwnerWhenPersistedOrWhenTheSocketIsHandedOn)
{
    EXPECT_EQ(with_owner("say own 1; say add tcp 10.9.9.9/80 10.1.1.1/80"), "ok\nok\n");
    EXPECT_NE(listing().find("tcp   10.9.9.9/80           10.1.1.1/80 "), std::string::npos)
        << "the persisted table lost its entry";
    EXPECT_EQ(shell("nft delete table ip dravelune && echo deleted"), "deleted\n") << "an orphan is nobody's";

    EXPECT_EQ(with_owner("say own 0; say add tcp 10.9.9.9/80 10.1.1.1/80; say reexec; say own 0; "
                         "nft flush ruleset; say list; nft delete table ip dravelune 2>/dev/null || echo refused"),
              "ok\nok\nok\nok\n" + entries_80 + "ok\nrefused\n");
    EXPECT_EQ(shell("nft list ruleset"), "");
}

// A table persisted by an earlier owner, or by this process before its socket was handed on, is
// taken with the flags this owner lays: without persist, it goes with its owner, its entries read first.
TEST_F(OwnedTable, TakenWithoutPersistGoesWithItsOwner)
{
    const std::string persisted = "say own 1; say add tcp 10.9.9.9/80 10.1.1.1/80";
    EXPECT_EQ(with_owner(persisted), "ok\nok\n");
    ASSERT_EQ(shell("nft list tables"), "table ip dravelune\n") << "the table was not persisted";
    EXPECT_EQ(with_owner("say own 0; say list"), "ok\n" + entries_80 + "ok\n");
    EXPECT_EQ(shell("nft list tables"), "") << "an earlier owner's persist flag was kept";

    EXPECT_EQ(with_owner(persisted + "; say reexec; say own 0; say list"), "ok\nok\nok\nok\n" + entries_80 + "ok\n");
    EXPECT_EQ(shell("nft list tables"), "") << "the persist flag laid before the socket was handed on was kept";
}

} // namespace
