// SPDX-License-Identifier: GPL-2.0-or-later
// Changes of the netfilter facility on a table that a neighbour changed beneath them, and what the
// listing tells of this host's local addresses; each test in a user and network namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

class LastDelete : public NetfilterNamespace {};

struct damaged_case {
    const char *what;
    std::string damage; // nft commands run on a table of one entry
};

// The last delete takes the table with it, damaged or not: whatever the store laid goes, and so do
// the objects a neighbour put into it, in the one transaction that removes the entry.
TEST_F(LastDelete, RemovesTheTableWhateverWasDoneToIt)
{
    const damaged_case cases[] = {
        {"a whole table", "true"},
        {"a foreign chain", "nft add chain ip dravelune intruder"},
        {"a foreign counter", "nft add counter ip dravelune intruder"},
        {"its rules flushed", "nft flush chain ip dravelune prerouting && nft flush chain ip dravelune output"},
        {"a set deleted", "nft delete set ip dravelune stamp"},
        {"its comment gone", "f=$(mktemp) && nft list table ip dravelune | sed '/^\\tcomment /d' > $f && "
                             "nft delete table ip dravelune && nft -f $f; s=$?; rm -f $f; exit $s"},
    };
    for (const damaged_case &c : cases) {
        ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0) << c.what;
        int status = -1;
        shell(c.damage, &status);
        ASSERT_EQ(status, 0) << c.what << ": the damage was not made";
        const run_result last = run({"-D", "-t", "10.9.9.9/5000"});
        EXPECT_EQ(last.status, 0) << c.what << ": " << last.err;
        EXPECT_EQ(last.err, "") << c.what;
        EXPECT_EQ(shell("nft list ruleset"), "") << c.what;
        shell("nft delete table ip dravelune 2>/dev/null");
    }
}

class Races : public NetfilterNamespace {};

// Changes that each find no table and make it, or remove it with their last entry while another
// change makes it again, all commit: the loser of a race reads again rather than fail.
TEST_F(Races, ChangesBesideTheTablesCreationAndRemovalAllCommit)
{
    const std::string restore = (std::filesystem::path(tool_path()).parent_path() / "velkorn-restore").string();
    const std::string velkorn = "env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " + tool_path();
    // Five rounds of 12 restores of one entry at once, each round on no table.
    const std::string restores = "f=$(mktemp); echo 'tcp 10.9.9.9/5000 10.9.9.9/6000' > $f; failed=0; "
                                 "for round in 1 2 3 4 5; do nft delete table ip dravelune 2>/dev/null; pids=; "
                                 "for i in $(seq 12); do env LD_PRELOAD=" +
                                 preload_list(DRAVELUNE_NFT_LIBRARY) + " " + restore +
                                 " $f & pids=\"$pids $!\"; done; "
                                 "for p in $pids; do wait $p || failed=$((failed + 1)); done; done; rm -f $f; "
                                 "echo failed $failed";
    EXPECT_EQ(shell(restores), "failed 0\n");
    ASSERT_EQ(run({"-C"}).status, 0);
    // Two writers, each adding an entry and deleting it, 40 times: every delete that finds the
    // other's entry gone removes the table while the other may be making it again.
    const std::string writers = "v=" + quoted(velkorn) +
                                "; writer() { n=0; for i in $(seq 40); do $v -A -t $1 -R 10.9.9.9/6000 2>>$2 || "
                                "n=$((n + 1)); $v -D -t $1 2>>$2 || n=$((n + 1)); done; echo $n; }; "
                                "e=$(mktemp); writer 10.9.9.9/5000 $e > $e.a & a=$!; writer 10.9.9.9/5001 $e > $e.b; "
                                "wait $a; echo failed $(( $(cat $e.a) + $(cat $e.b) )); sort -u $e; rm -f $e $e.a $e.b";
    EXPECT_EQ(shell(writers), "failed 0\n");
    EXPECT_EQ(shell("nft list ruleset"), "");
}

class LaidRecords : public NetfilterNamespace {};

// The wildcard rule's records of flows: as many as 65,536 new connections within their 2 s, each
// record collected when it expires.
TEST_F(LaidRecords, HoldAsManyFlowsAsDocumented)
{
    ASSERT_EQ(run({"-A", "-t", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    EXPECT_EQ(shell("nft list set ip dravelune wildcard_seen | sed -n 's/^\\t\\t//p'"),
              "type ipv4_addr . inet_service . inet_proto . ipv4_addr . inet_service\n"
              "size 65536\nflags dynamic,timeout\ntimeout 2s\n");
}

// More new flows through a wildcard entry within the records' timeout than they hold: exactly as
// many as they hold are forwarded, every one past them is tracked but left as it came, and once the
// records expire a new flow is forwarded again.
TEST_F(LaidRecords, PastTheirSizeLeaveNewFlowsUnforwardedUntilTheyExpire)
{
    const int size = 65536, past = 4464;
    const std::string flows = std::to_string(size + past);
    // Unreplied UDP flows tracked long enough to be counted on a loaded machine.
    ASSERT_EQ(shell("sysctl -qw net.netfilter.nf_conntrack_udp_timeout=300 && echo set"), "set\n");
    const std::string count = "conntrack -L -p udp --orig-port-dst 5002 --reply-port-src ";
    // All sent well inside the 2 s that the first record lives, or the count would tell of expiries:
    // a machine too loaded for that is tried again on a table laid anew, a bounded number of times.
    std::string sent;
    for (int attempt = 0; attempt < 3 && sent.empty(); ++attempt) {
        ASSERT_EQ(shell("conntrack -F; nft delete table ip dravelune; echo cleared"), "cleared\n");
        ASSERT_EQ(run({"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
        int status = -1;
        const std::string said =
            shell(std::string(NEW_FLOWS) + " 10.9.9.9 5002 10.200.0.1 " + flows + " 1800", &status);
        if (status == 0)
            sent = said;
        else
            ASSERT_EQ(said.rfind("sent ", 0), 0u) << "the flows were not sent: " << said;
    }
    if (sent.empty())
        GTEST_SKIP() << "the machine is too loaded to open " << flows << " flows within 1.8 s, three times";
    EXPECT_EQ(shell(count + "6000 | wc -l"), std::to_string(size) + "\n") << sent;
    EXPECT_EQ(shell(count + "5002 | wc -l"), std::to_string(past) + "\n") << sent;

    // A flow of a source not yet seen, once every 100 ms, for at most 300 of them and 30 s.
    const std::string forwarded_again =
        "for i in $(seq 300); do s=10.250.$((i / 250)).$((i % 250 + 1)); " + std::string(NEW_FLOWS) +
        " 10.9.9.9 5002 $s 1 1000 >/dev/null || exit; conntrack -L -p udp --orig-src $s --reply-port-src 6000 "
        "2>/dev/null | grep -q . && { echo forwarded; exit; }; [ $SECONDS -lt 30 ] || exit; sleep 0.1; done";
    EXPECT_EQ(shell(forwarded_again), "forwarded\n");
}

class KeptTable : public NetfilterNamespace {};

// Under the keeper the table is its socket's, empty or not: the last delete leaves it, so that no
// other program can make a table of that name for the keeper's next add to find busy.
TEST_F(KeptTable, StaysThroughTheLastDelete)
{
    ASSERT_TRUE(start_keeper()) << keeper_log();
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    const run_result deleted = run({"-D", "-t", "10.9.9.9/5000"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(shell("nft list tables"), "table ip dravelune\n");
    EXPECT_EQ(listing(), listing_header + forwarding_line);
    EXPECT_NE(shell("nft delete table ip dravelune 2>&1").find("Operation not permitted"), std::string::npos);
    const run_result added = run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(listing(), listing_header + line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 0) + forwarding_line);
}

class NeighboursKey : public NetfilterNamespace {};

// An entry is an element of "keys" and its maps' elements: with its key removed by a neighbour, the
// maps' elements are no entry, and a delete of that key is refused, while the listing tells that
// they forward and how to remove them.
TEST_F(NeighboursKey, DeleteOfAKeyThatKeysLacksIsRefusedAndTheElementsTold)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-t", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(shell("nft delete element ip dravelune keys '{ tcp . 10.9.9.9 . 5000 }' && echo deleted"), "deleted\n");
    const std::string told =
        listing_header + line("tcp", "0.0.0.0/5002", "10.9.9.9/6000", 0) + forwarding_off + no_entry("exact", 1);
    EXPECT_EQ(listing(), told);
    const run_result deleted = run({"-D", "-t", "10.9.9.9/5000"});
    EXPECT_EQ(deleted.status, 255);
    EXPECT_EQ(deleted.err, "velkorn: setsockopt failed: No such file or directory\n");
    EXPECT_EQ(listing(), told) << "the refused delete changed the table";
}

class LocalAddresses : public NetfilterNamespace {};

struct route_case {
    const char *what;
    const char *routes; // made in the namespace before the entry is added
    const char *local;  // the entry's local endpoint
    bool local_note;    // the listing says that its address is none of this host's
};

// An address is this host's when a route of the local table takes it there: a local prefix route
// makes every address of its prefix one; a broadcast route makes none.
TEST_F(LocalAddresses, AreThoseOfLocalRoutesOfAnyPrefixAndNoBroadcast)
{
    const route_case cases[] = {
        {"an address of the host", "ip addr add 10.7.7.7/32 dev lo", "10.7.7.7/80", false},
        {"inside a local prefix route", "ip route add local 10.0.0.0/24 dev lo", "10.0.0.77/80", false},
        {"past a local prefix route", "ip route add local 10.0.0.0/24 dev lo", "10.0.1.77/80", true},
        // On a link other than loopback, whose subnets are not local routes as its own are.
        {"the broadcast address of the host's subnet",
         "ip link add v0 type veth peer name v1 && ip link set v0 up && ip addr add 10.5.0.1/24 brd + dev v0",
         "10.5.0.255/80", true},
    };
    for (const route_case &c : cases) {
        int status = -1;
        shell(c.routes, &status);
        ASSERT_EQ(status, 0) << c.what;
        ASSERT_EQ(run({"-A", "-t", c.local, "-R", "10.9.9.9/6000"}).status, 0) << c.what;
        EXPECT_EQ(listing(), listing_header + line("tcp", c.local, "10.9.9.9/6000", 0) + forwarding_off +
                                 (c.local_note ? not_local : ""))
            << c.what;
        ASSERT_EQ(run({"-C"}).status, 0) << c.what;
        shell("ip addr del 10.7.7.7/32 dev lo; ip link del v0; "
              "ip route del local 10.0.0.0/24 dev lo; true");
    }
}

} // namespace
