// SPDX-License-Identifier: GPL-2.0-or-later
// The real binary against the netfilter facility, each test in a user and network namespace of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nft_namespace.hpp"
#include "run_tool.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string &header = listing_header;

class Netfilter : public NetfilterNamespace {};

// A path of the test's own in the temporary directory, removed with what it holds when the test
// ends, passed or failed.
struct temporary_path {
    explicit temporary_path(const std::string &name)
        : path(::testing::TempDir() + name + "-" + std::to_string(getpid()))
    {
    }
    temporary_path(const temporary_path &) = delete;
    temporary_path &operator=(const temporary_path &) = delete;
    ~temporary_path()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    const std::string path;
};

struct tool_case {
    const char *what;
    std::vector<std::string> args;
    std::string err; // empty: accepted
};

struct record_case {
    const char *what;
    const char *option;
    const char *hex; // protocol(2) pad(2) local(4) remote(4) local port(2) remote port(2) pad(4), native order
    const char *answer;
};

// From a table with tcp 1.2.3.4/80 -> 5.6.7.8/800, each case is refused (the table unchanged) or
// accepted (and undone by the cleanup command).
TEST_F(Netfilter, RefusesInTheFacilitysOrder)
{
    const std::vector<std::string> add = {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"};
    const std::string table = header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + forwarding_off + not_local;
    const tool_case tool_cases[] = {
        {"same protocol, address and port",
         {"-A", "-t", "1.2.3.4/80", "-R", "9.9.9.9/9"},
         "velkorn: setsockopt failed: File exists\n"},
        {"missing entry", {"-D", "-t", "1.2.3.4/81"}, "velkorn: setsockopt failed: No such file or directory\n"},
        {"missing in the other protocol",
         {"-D", "-u", "1.2.3.4/80"},
         "velkorn: setsockopt failed: No such file or directory\n"},
        {"missing wildcard", {"-D", "-t", "0.0.0.0/80"}, "velkorn: setsockopt failed: No such file or directory\n"},
        {"other address, same port", {"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}, ""},
        {"other protocol", {"-A", "-u", "1.2.3.4/80", "-R", "5.6.7.8/800"}, ""},
        {"wildcard beside an exact entry", {"-A", "-t", "0.0.0.0/80", "-R", "5.6.7.8/800"}, ""},
    };
    ASSERT_EQ(run(add).status, 0);
    ASSERT_EQ(listing(), table);
    for (const auto &c : tool_cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        if (c.err.empty()) {
            std::vector<std::string> undo = {"-D", c.args[1], c.args[2]};
            EXPECT_EQ(run(undo).status, 0) << c.what;
        }
        EXPECT_EQ(listing(), table) << c.what;
    }

    // Records the tool never sends; the checks that need no table come first.
    const record_case record_cases[] = {
        {"short", "1601", "060000000403020108070605500020030000", "EINVAL"},
        {"protocol 1", "1601", "0100000004030201080706055000200300000000", "EINVAL"},
        {"local port 0", "1601", "0600000004030201080706050000200300000000", "EINVAL"},
        {"remote port 0", "1601", "0600000004030201080706055000000000000000", "EINVAL"},
        {"remote address 0, else a duplicate", "1601", "0600000004030201000000005000200300000000", "EINVAL"},
        {"delete, protocol 1", "1602", "0100000004030201000000005000000000000000", "EINVAL"},
        {"duplicate", "1601", "0600000004030201080706055000200300000000", "EEXIST"},
    };
    for (const auto &c : record_cases) {
        const std::string answer =
            shell("LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " SEND_RECORD " " + c.option + " " + c.hex);
        EXPECT_EQ(answer, std::string(c.answer) + "\n") << c.what;
        EXPECT_EQ(listing(), table) << c.what;
    }
}

// Ordered by protocol, then local address and port as numbers; counts are new flows, not packets.
TEST_F(Netfilter, ListsInOrderWithFlowCountsAndTheForwardingState)
{
    const std::vector<std::string> adds[] = {
        {"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}, {"-A", "-t", "10.0.0.10/80", "-R", "1.1.1.1/1"},
        {"-A", "-t", "9.255.0.1/443", "-R", "1.1.1.1/2"},      {"-A", "-t", "10.0.0.9/8080", "-R", "1.1.1.1/3"},
        {"-A", "-t", "10.0.0.9/81", "-R", "1.1.1.1/4"},        {"-A", "-u", "0.0.0.0/53", "-R", "1.1.1.1/5"},
    };
    for (const auto &args : adds)
        ASSERT_EQ(run(args).status, 0) << args[3];
    // Two datagrams on one socket make one flow, a second socket another.
    shell("exec 3>/dev/udp/10.9.9.9/5000; echo a >&3; echo b >&3; echo c >/dev/udp/10.9.9.9/5000");
    const std::string entries =
        line("tcp", "9.255.0.1/443", "1.1.1.1/2", 0) + line("tcp", "10.0.0.9/81", "1.1.1.1/4", 0) +
        line("tcp", "10.0.0.9/8080", "1.1.1.1/3", 0) + line("tcp", "10.0.0.10/80", "1.1.1.1/1", 0) +
        line("udp", "0.0.0.0/53", "1.1.1.1/5", 0) + line("udp", "10.9.9.9/5000", "127.0.0.1/6000", 2);
    EXPECT_EQ(listing(), header + entries + forwarding_off + remote_loopback + not_local);
    shell("echo 1 > /proc/sys/net/ipv4/ip_forward");
    EXPECT_EQ(listing(), header + entries + unowned + remote_loopback + not_local);
}

TEST_F(Netfilter, DropsOnlyTheFlowsOfRemovedEntries)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5001", "-R", "127.0.0.1/6001"}).status, 0);
    // Flows through both entries and one of no entry, kept open by their sockets' senders.
    const std::string flows =
        "conntrack -L -p udp 2>/dev/null | grep -o 'dport=500[01] \\|dport=7000 ' | sort | tr -d ' '";
    shell("for p in 10.9.9.9/5000 10.9.9.9/5001 127.0.0.1/7000; do echo x >/dev/udp/$p; done");
    EXPECT_EQ(shell(flows), "dport=5000\ndport=5001\ndport=7000\n");
    ASSERT_EQ(run({"-D", "-u", "10.9.9.9/5000"}).status, 0);
    EXPECT_EQ(shell(flows), "dport=5001\ndport=7000\n");
    ASSERT_EQ(run({"-C"}).status, 0);
    EXPECT_EQ(shell(flows), "dport=7000\n");
}

// A flow that ends between the facility's dump of the flows and its drop is gone already: the
// other flows of the removed entry are dropped all the same.
TEST_F(Netfilter, FlowThatEndsBeforeItsDropLeavesTheOthersDropped)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    // Each datagram from a socket of its own: a flow each, but for a source port used again.
    shell("for i in $(seq 20); do echo x >/dev/udp/10.9.9.9/5000; done");
    const std::string flows = "conntrack -L -p udp --orig-port-dst 5000 2>/dev/null | wc -l";
    ASSERT_GE(std::stoi(shell(flows)), 10);
    const temporary_path mark_cleanup("velkorn-flow-ended");
    const std::string &mark = mark_cleanup.path;
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(),
                          {"env", "FLOW_ENDS_FIRST=" + mark,
                           "LD_PRELOAD=" + preload_list(std::string(FLOW_ENDS_FIRST) + ":" + DRAVELUNE_NFT_LIBRARY)});
    const run_result deleted = run_tool({"-D", "-u", "10.9.9.9/5000"}, options);
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(std::remove(mark.c_str()), 0) << "no flow ended before its drop";
    EXPECT_EQ(shell(flows), "0\n");
}

// Thousands of flows of a removed entry go in one delete, more than one round of the drop holds,
// and a flow of the same port translated to another remote stays.
TEST_F(Netfilter, DropsEveryFlowOfAnEntryHoweverMany)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    // Translated flows as the entry makes them, and as another table's DNAT to 127.0.0.1/6001 would.
    const std::string load =
        "f=$(mktemp); for r in 6000 6001; do n=$((r == 6000 ? 10000 : 1000)); for i in $(seq 1 $n); do "
        "echo \"-I -p udp -s 10.7.$((i / 250)).$((i % 250 + 1)) -d 10.9.9.9 --sport $((1024 + i + (r - 6000) * 20000)) "
        "--dport 5000 "
        "--dst-nat 127.0.0.1:$r --timeout 600\"; done; done >$f; conntrack -R $f >/dev/null 2>&1; rm -f $f; "
        "echo x >/dev/udp/10.9.9.9/5000";
    int status = -1;
    shell(load, &status);
    ASSERT_EQ(status, 0);
    // By the remote that answers them.
    const std::string count = "for r in 6000 6001; do conntrack -L -p udp --dport 5000 2>/dev/null | "
                              "grep -c \"src=127.0.0.1 dst=[0-9.]* sport=$r \"; done";
    ASSERT_EQ(shell(count), "10001\n1000\n");
    ASSERT_EQ(run({"-D", "-u", "10.9.9.9/5000"}).status, 0);
    EXPECT_EQ(shell(count), "0\n1000\n");
}

// A nested user namespace holds no capability over the network namespace.
TEST_F(Netfilter, RefusesCallersWithoutNetAdmin)
{
    ASSERT_EQ(run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"}).status, 0);
    const std::string table = listing();
    const std::vector<std::string> unprivileged = {"unshare", "-U"};
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}, {"-D", "-t", "1.2.3.4/80"}, {"-C"}}) {
        const run_result r = run(args, unprivileged);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "velkorn: socket creation failed: Operation not permitted\n") << args[0];
    }
    const run_result r = run({"-L"}, unprivileged);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open /proc/net/dravelune\nAre you sure you have Port Forwarding installed?\n");
    EXPECT_EQ(listing(), table);
}

struct damage_case {
    const char *what;
    const char *script;
    bool entries_kept;
};

// Whatever was done to the table, the next change lays it whole again and says nothing false.
TEST_F(Netfilter, MakesADamagedTableWholeAgain)
{
    const damage_case cases[] = {
        {"table deleted", "nft delete table ip dravelune", false},
        {"rules flushed", "nft flush chain ip dravelune prerouting", true},
        {"chain of another kind",
         "nft flush chain ip dravelune prerouting && nft delete chain ip dravelune prerouting && "
         "nft add chain ip dravelune prerouting '{ type filter hook prerouting priority 0; }'",
         true},
    };
    const std::string rules = "nft list chain ip dravelune prerouting | grep -c 'dnat to'";
    for (const auto &c : cases) {
        ASSERT_EQ(run({"-C"}).status, 0) << c.what;
        // A flow an earlier case left behind would take a datagram from the same port past the rules.
        shell("conntrack -F");
        ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0) << c.what;
        EXPECT_EQ(shell(rules), "2\n") << c.what << ": rules laid once, however many changes";
        int status = 0;
        shell(c.script, &status);
        ASSERT_EQ(status, 0) << c.what;
        ASSERT_EQ(run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"}).status, 0) << c.what;
        EXPECT_EQ(shell(rules), "2\n") << c.what;
        shell("echo c >/dev/udp/10.9.9.9/5000");
        // A kept entry forwards again: its count shows the datagram.
        const std::string kept = c.entries_kept ? line("udp", "10.9.9.9/5000", "127.0.0.1/6000", 1) : "";
        EXPECT_EQ(listing(), header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + kept + forwarding_off +
                                 (c.entries_kept ? remote_loopback : "") + not_local)
            << c.what;
    }
}

// A change on a whole table leaves its rules in place: replacing them would make every change wait
// for the kernel to release the old ones.
TEST_F(Netfilter, ChangesLeaveTheRulesOfAWholeTableInPlace)
{
    ASSERT_EQ(run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"}).status, 0);
    const std::string handles = "nft -a list table ip dravelune | grep -o 'handle [0-9]*$' | tr '\\n' ' '";
    const std::string before = shell(handles);
    ASSERT_NE(before, "");
    ASSERT_EQ(run({"-A", "-u", "0.0.0.0/53", "-R", "5.6.7.8/5353"}).status, 0);
    ASSERT_EQ(run({"-D", "-t", "1.2.3.4/80"}).status, 0);
    EXPECT_EQ(shell(handles), before);
}

struct emptied_case {
    const char *what;
    std::vector<std::string> args; // velkorn's, or velkorn-restore's of an empty file when empty
};

// A table left with no entry is no table: nothing of ours stays in the ruleset, and the next add
// lays it again.
TEST_F(Netfilter, LeavesNoTableOnceItHoldsNoEntry)
{
    const emptied_case cases[] = {
        {"a clear", {"-C"}},
        {"a delete of the last entry", {"-D", "-t", "10.9.9.9/80"}},
        {"a restore of an empty file", {}},
    };
    const temporary_path empty_cleanup("velkorn-none");
    const std::string &empty = empty_cleanup.path;
    std::ofstream(empty).close();
    for (const auto &c : cases) {
        ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0) << c.what;
        const run_result r = c.args.empty() ? run_program("velkorn-restore", {empty}) : run(c.args);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(shell("nft list ruleset"), "") << c.what;
    }
    // A delete that leaves an entry leaves the table.
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0);
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/81", "-R", "10.1.1.1/80"}).status, 0);
    ASSERT_EQ(run({"-D", "-t", "10.9.9.9/80"}).status, 0);
    EXPECT_EQ(listing(), header + line("tcp", "10.9.9.9/81", "10.1.1.1/80", 0) + forwarding_off);
}

struct build {
    std::string tool;
    std::string library;
};

std::vector<build> builds_to_mix()
{
    std::vector<build> builds = {{tool_path(), preload_list(DRAVELUNE_NFT_LIBRARY)}};
    const fs::path peer = VELKORN_PEER_DIR;
    if (fs::exists(peer / "velkorn") && fs::exists(peer / "libdravelune-nft.so"))
        builds.push_back({(peer / "velkorn").string(), (peer / "libdravelune-nft.so").string()});
    return builds;
}

// Every process adds at the same moment; the answers by exit status.
TEST_F(Netfilter, ConcurrentAddsAreExact)
{
    const std::vector<build> builds = builds_to_mix();
    if (builds.size() == 1 && VELKORN_PEER_REQUIRED)
        FAIL() << "the other architecture's build is missing: " << VELKORN_PEER_DIR;
    constexpr int processes = 64;
    const auto add_all = [&](bool same) {
        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            const build &b = builds[static_cast<std::size_t>(i) % builds.size()];
            std::vector<std::string> argv = enter();
            const std::string local = same ? "10.1.0.1/80" : "10.1." + std::to_string(i) + ".1/80";
            for (const char *word : {"-A", "-t", local.c_str(), "-R", "10.2.0.1/8080"})
                argv.emplace_back(word);
            const std::string preload = "LD_PRELOAD=" + b.library;
            argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(enter().size()), {"env", preload, b.tool});
            const char *asan = getenv("ASAN_OPTIONS");
            const std::string asan_env = std::string("ASAN_OPTIONS=") + (asan == nullptr ? "" : asan);
            std::vector<char *> c_argv;
            for (auto &word : argv)
                c_argv.push_back(word.data());
            c_argv.push_back(nullptr);
            char *const envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>(asan_env.c_str()),
                                  nullptr};
            pid_t pid = -1;
            EXPECT_EQ(posix_spawnp(&pid, "nsenter", nullptr, nullptr, c_argv.data(), envp), 0);
            children.push_back(pid);
        }
        int accepted = 0, exists = 0;
        for (const pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            accepted += WIFEXITED(status) && WEXITSTATUS(status) == 0;
            exists += WIFEXITED(status) && WEXITSTATUS(status) == 255;
        }
        return std::make_pair(accepted, exists);
    };
    EXPECT_EQ(add_all(false), std::make_pair(processes, 0));
    const std::string distinct = listing();
    for (int i = 0; i < processes; ++i) {
        const std::string local = "10.1." + std::to_string(i) + ".1/80";
        EXPECT_NE(distinct.find(line("tcp", local.c_str(), "10.2.0.1/8080", 0)), std::string::npos) << local;
    }
    ASSERT_EQ(run({"-C"}).status, 0);
    EXPECT_EQ(add_all(true), std::make_pair(1, processes - 1));
    EXPECT_EQ(listing(), header + line("tcp", "10.1.0.1/80", "10.2.0.1/8080", 0) + forwarding_off + not_local);
}

TEST_F(Netfilter, RefusesTheEntryPastCapacity)
{
    int status = -1;
    shell(NFT_FILL " 16384", &status);
    ASSERT_EQ(status, 0);
    const run_result full = run({"-A", "-t", "10.3.0.1/80", "-R", "5.6.7.8/800"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err, "velkorn: setsockopt failed: No space left on device\n");
    // A duplicate is a duplicate, full or not.
    const run_result duplicate = run({"-A", "-t", "10.200.0.1/1000", "-R", "5.6.7.8/800"});
    EXPECT_EQ(duplicate.err, "velkorn: setsockopt failed: File exists\n");
    ASSERT_EQ(run({"-D", "-t", "10.200.0.1/1000"}).status, 0);
    EXPECT_EQ(run({"-A", "-t", "10.3.0.1/80", "-R", "5.6.7.8/800"}).status, 0);
    EXPECT_EQ(shell("nft list set ip dravelune keys | grep -o ' \\. 1000\\| \\. 80' | wc -l"), "16384\n");
}

struct trailer_case {
    const char *what;
    std::vector<std::string> add; // one entry, or none
    std::string script;           // run after the add
    std::string listed;           // the listing after the header
};

// After the entries, a line for each reason that they may not forward: forwarding off, the rules
// missing or damaged (the table there), a loopback entry without route_localnet.
TEST_F(Netfilter, ListingTellsWhatKeepsEntriesFromForwarding)
{
    const std::string flush = "for c in prerouting output postrouting; do nft flush chain ip dravelune $c; done";
    const std::string loopback = line("tcp", "127.0.0.5/80", "10.1.1.1/80", 0);
    const std::vector<std::string> add_loopback = {"-A", "-t", "127.0.0.5/80", "-R", "10.1.1.1/80"};
    const trailer_case cases[] = {
        {"no table", {}, "", forwarding_line},
        {"an entry of 127.0.0.0/8", add_loopback, "", loopback + forwarding_off + localnet_off},
        {"route_localnet on", add_loopback, "echo 1 >/proc/sys/net/ipv4/conf/all/route_localnet",
         loopback + forwarding_off},
        {"a wildcard entry",
         {"-A", "-t", "0.0.0.0/80", "-R", "10.1.1.1/80"},
         "",
         line("tcp", "0.0.0.0/80", "10.1.1.1/80", 0) + forwarding_off},
        {"rules flushed",
         {"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"},
         flush,
         line("tcp", "10.9.9.9/80", "10.1.1.1/80", 0) + forwarding_off + damaged_rules},
        {"rules flushed, forwarding on, an entry of 127.0.0.0/8", add_loopback,
         flush + "; echo 1 >/proc/sys/net/ipv4/ip_forward", loopback + unowned + damaged_rules + localnet_off},
        {"chain deleted",
         {"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"},
         "nft flush chain ip dravelune postrouting; nft delete chain ip dravelune postrouting; "
         "echo 1 >/proc/sys/net/ipv4/ip_forward",
         line("tcp", "10.9.9.9/80", "10.1.1.1/80", 0) + unowned + damaged_rules},
        {"a remote of 127.0.0.0/8",
         {"-A", "-t", "10.9.9.9/80", "-R", "127.0.0.1/81"},
         "",
         line("tcp", "10.9.9.9/80", "127.0.0.1/81", 0) + forwarding_off + remote_loopback},
        {"a local address that is not this host's",
         {"-A", "-t", "10.7.7.7/80", "-R", "10.1.1.1/80"},
         "",
         line("tcp", "10.7.7.7/80", "10.1.1.1/80", 0) + forwarding_off + not_local},
        {"a catch-all element",
         {"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"},
         "nft add element ip dravelune exact '{ * : 10.66.0.5 }' && nft add element ip dravelune exact_port '{ * : 80 "
         "}'",
         line("tcp", "10.9.9.9/80", "10.1.1.1/80", 0) + forwarding_off + no_entry("exact", 1)},
        {"map elements whose keys are missing",
         {"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"},
         "nft add element ip dravelune exact '{ tcp . 10.9.9.9 . 81 : 10.66.0.5 }' && "
         "nft add element ip dravelune exact_port '{ tcp . 10.9.9.9 . 81 : 80 }' && "
         "nft add element ip dravelune wildcard '{ tcp . 82 : 10.66.0.5, udp . 82 : 10.66.0.5 }' && "
         "nft add element ip dravelune wildcard_port '{ tcp . 82 : 80, udp . 82 : 80 }'",
         line("tcp", "10.9.9.9/80", "10.1.1.1/80", 0) + forwarding_off + no_entry("exact", 1) +
             no_entry("wildcard", 2)},
        {"an exact entry whose masquerade element is missing",
         {"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/81"},
         "nft delete element ip dravelune exact_flows '{ 10.1.1.1 . 81 . tcp . 10.9.9.9 . 80 }'",
         line("tcp", "10.9.9.9/80", "10.1.1.1/81", 0) + forwarding_off +
             "the set exact_flows lacks the element of 1 entry: its connections from other hosts leave with the "
             "client's own address until a restore of a saved table (velkorn-save, then velkorn-restore) lays it "
             "again\n\n"},
        {"wildcard entries whose membership elements are missing",
         {"-A", "-u", "0.0.0.0/53", "-R", "10.1.1.2/53"},
         "nft add element ip dravelune keys '{ tcp . 0.0.0.0 . 54 }' && "
         "nft add element ip dravelune wildcard '{ tcp . 54 : 10.1.1.2 }' && "
         "nft add element ip dravelune wildcard_port '{ tcp . 54 : 53 }' && "
         "nft delete element ip dravelune wildcard_keys '{ udp . 53 }'",
         line("tcp", "0.0.0.0/54", "10.1.1.2/53", 0) + line("udp", "0.0.0.0/53", "10.1.1.2/53", 0) + forwarding_off +
             "the set wildcard_keys lacks the element of 2 entries: they forward nothing until a restore of a saved "
             "table (velkorn-save, then velkorn-restore) lays it again\n\n"},
    };
    for (const auto &c : cases) {
        shell("echo 0 >/proc/sys/net/ipv4/ip_forward; echo 0 >/proc/sys/net/ipv4/conf/all/route_localnet; "
              "nft delete table ip dravelune");
        if (!c.add.empty()) {
            ASSERT_EQ(run(c.add).status, 0) << c.what;
        }
        int status = -1;
        shell(c.script, &status);
        ASSERT_EQ(status, 0) << c.what;
        EXPECT_EQ(listing(), header + c.listed) << c.what;
    }
}

struct traced_case {
    const char *what;
    std::string before; // an nft command of another program's, run before
    std::vector<std::string> args;
    bool reads_elements;  // the trace shows a dump of a set's elements
    bool reads_structure; // and one of the table's chains, sets or rules
};

// A change on a table that nothing but the store has changed since its last change reads neither
// the table's elements, however many there are, nor its structure: strace shows every netlink
// request that the tool sends.
TEST_F(Netfilter, TracedChangeOnATableOnlyTheStoreChangedReadsNothingOfIt)
{
    if (system("strace -V >/dev/null 2>&1") != 0) {
        if (getenv("CI") != nullptr)
            FAIL() << "strace is missing";
        GTEST_SKIP() << "strace is not installed";
    }
    int status = -1;
    shell(NFT_FILL " 1000", &status);
    ASSERT_EQ(status, 0);
    // The store's own change, as the last one on the table.
    ASSERT_EQ(run({"-A", "-t", "10.3.0.9/80", "-R", "5.6.7.8/800"}).status, 0);
    const std::vector<std::string> add = {"-A", "-t", "10.3.0.3/80", "-R", "5.6.7.8/800"};
    const traced_case cases[] = {
        {"an add", "", {"-A", "-t", "10.3.0.1/80", "-R", "5.6.7.8/800"}, false, false},
        {"another add", "", {"-A", "-u", "0.0.0.0/53", "-R", "5.6.7.8/5353"}, false, false},
        {"a delete", "", {"-D", "-t", "10.200.0.1/1000"}, false, false},
        {"an add after a delete", "", {"-A", "-t", "10.3.0.2/80", "-R", "5.6.7.8/800"}, false, false},
        {"a listing, which reads the elements", "", {"-L"}, true, false},
        {"an add after another program's commit, which reads the structure", "nft add table ip other", add, false,
         true},
    };
    const temporary_path trace_cleanup("velkorn-netlink");
    const std::string &trace = trace_cleanup.path;
    // LeakSanitizer cannot run under a tracer.
    const std::vector<std::string> traced = {
        "strace", "-qq", "-o", trace, "-e", "trace=sendto,sendmsg", "env", "ASAN_OPTIONS=detect_leaks=0"};
    const auto dumped = [](const std::string &call, const char *type) {
        return call.find(std::string("NFT_MSG_") + type + ",") != std::string::npos &&
               call.find("NLM_F_DUMP") != std::string::npos;
    };
    for (const auto &c : cases) {
        if (!c.before.empty()) {
            shell(c.before, &status);
            ASSERT_EQ(status, 0) << c.what;
        }
        const run_result r = run(c.args, traced);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        std::ifstream in(trace);
        int requests = 0, elements = 0, structure = 0;
        for (std::string call; std::getline(in, call);) {
            requests += call.find("NFT_MSG_") != std::string::npos;
            elements += dumped(call, "GETSETELEM");
            structure += dumped(call, "GETCHAIN") || dumped(call, "GETSET") || dumped(call, "GETRULE");
        }
        EXPECT_GT(requests, 0) << c.what << ": strace shows no netlink request";
        EXPECT_EQ(elements > 0, c.reads_elements) << c.what << ": " << elements << " dumps of elements";
        EXPECT_EQ(structure > 0, c.reads_structure) << c.what << ": " << structure << " dumps of the structure";
    }
}

// The stamp tells that the table is as the store's last change left it. A change that removes
// nothing adds its stamp beside the old ones (a deleted element makes the socket's close wait in the
// kernel); the next change that removes an element takes the old ones with it.
TEST_F(Netfilter, OldStampsGoWithTheNextChangeThatRemovesAnElement)
{
    const std::string stamps = "nft list set ip dravelune stamp 2>/dev/null | grep -o '0x[0-9a-f]*' | wc -l";
    for (int port = 81; port <= 85; ++port)
        ASSERT_EQ(run({"-A", "-t", "10.9.9.9/" + std::to_string(port), "-R", "10.1.1.1/80"}).status, 0) << port;
    // A change that removes nothing deletes no element, not even an old stamp: at most one a change.
    const int added = std::stoi(shell(stamps));
    EXPECT_GE(added, 1);
    EXPECT_LE(added, 5);
    ASSERT_EQ(run({"-D", "-t", "10.9.9.9/81"}).status, 0);
    EXPECT_EQ(std::stoi(shell(stamps)), 1);
}

// After a clear nothing of an entry is left in the ruleset: no element in any set of ours, or no
// table at all. A leftover flow element would have our table masquerade a neighbour's translation.
TEST_F(Netfilter, ClearLeavesNoElementOfAnyEntry)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"},
                                                                  {"-A", "-u", "0.0.0.0/53", "-R", "10.1.1.1/5353"},
                                                                  {"-A", "-t", "0.0.0.0/81", "-R", "10.1.1.2/81"}})
        ASSERT_EQ(run(args).status, 0) << args[2];
    const std::string elements = "for s in keys exact exact_port wildcard wildcard_port exact_flows wildcard_keys; do "
                                 "{ nft list set ip dravelune $s || nft list map ip dravelune $s; } 2>/dev/null | "
                                 "grep -q 'elements = ' && echo $s; done";
    ASSERT_EQ(shell(elements), "keys\nexact\nexact_port\nwildcard\nwildcard_port\nexact_flows\nwildcard_keys\n");
    ASSERT_EQ(run({"-C"}).status, 0);
    EXPECT_EQ(shell(elements), "");
    EXPECT_EQ(listing(), header + forwarding_line);
}

// Root of the machine gives the store's socket buffers that carry a whole table's replacement in one
// transaction, whatever net.core.wmem_max says; in a network namespace of the test's own.
TEST(NetfilterAsRoot, RestoresAWholeTableInOneTransaction)
{
    if (!machine_root())
        GTEST_SKIP() << "only root of the machine may pass the system's socket buffer limits";
    const temporary_path file_cleanup("velkorn-whole");
    const std::string &file = file_cleanup.path;
    {
        std::ofstream out(file);
        for (int i = 0; i < 16384; ++i)
            out << "tcp 10.200." << i / 250 << '.' << i % 250 + 1 << "/1000 10.201.0.1/80\n";
    }
    const std::string save = (fs::path(tool_path()).parent_path() / "velkorn-save").string();
    run_options options;
    options.program = (fs::path(tool_path()).parent_path() / "velkorn-restore").string();
    options.prefix = {"unshare", "-n", "bash", "-c", "\"$@\" && " + quoted(save) + " | wc -l", "restore"};
    const run_result restored = run_tool({file}, options);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_EQ(restored.out, "16386\n"); // the two header lines and the entries
}

// A restore of what the table holds, in any order, commits no transaction: the ruleset's
// generation stays where it was.
TEST_F(Netfilter, RestoreOfWhatTheTableHoldsCommitsNothing)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0);
    ASSERT_EQ(run({"-A", "-u", "0.0.0.0/53", "-R", "10.1.1.1/5353"}).status, 0);
    const temporary_path file_cleanup("velkorn-same");
    const std::string &file = file_cleanup.path;
    std::ofstream(file) << "udp 0.0.0.0/53 10.1.1.1/5353\ntcp 10.9.9.9/80 10.1.1.1/80\n";
    const std::string before = shell(NFT_GENERATION);
    ASSERT_NE(before, "");
    const run_result restored = run_program("velkorn-restore", {file});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(shell(NFT_GENERATION), before);
}

// A restore removes what forwards without being an entry, a catch-all too, and every entry keeps
// its count.
TEST_F(Netfilter, RestoreRemovesACatchAllKeepingTheCounts)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    shell("echo x >/dev/udp/10.9.9.9/5000; nft add element ip dravelune exact '{ * : 10.66.0.5 . 80 }'");
    const temporary_path saved_cleanup("velkorn-catchall");
    const std::string &saved = saved_cleanup.path;
    run_options options;
    ASSERT_EQ(run_program("velkorn-save", {saved}).status, 0);
    const run_result restored = run_program("velkorn-restore", {saved});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(listing(), header + line("udp", "10.9.9.9/5000", "127.0.0.1/6000", 1) + forwarding_off + remote_loopback);
    EXPECT_EQ(shell("nft list map ip dravelune exact | grep -c '\\*'"), "0\n");
}

// Neither a clear nor a restore of nothing lays a table that holds no entry.
TEST_F(Netfilter, ClearAndEmptyRestoreWithoutATableCreateNothing)
{
    const temporary_path empty_cleanup("velkorn-empty");
    const std::string &empty = empty_cleanup.path;
    std::ofstream(empty).close();
    EXPECT_EQ(run({"-C"}).status, 0);
    const run_result restored = run_program("velkorn-restore", {empty});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(shell("nft list ruleset"), "");
    EXPECT_EQ(listing(), header + forwarding_line);
}

// Deleters, adders and listers at once on a nearly full table: no refusal but a full table's, and
// then exactly as many adds fit as the capacity leaves, also when they come at once.
TEST_F(Netfilter, ConcurrentChangesAndListingsKeepTheCapacityExact)
{
    constexpr int capacity = 16384;
    int status = -1;
    shell(NFT_FILL " " + std::to_string(capacity - 16), &status);
    ASSERT_EQ(status, 0);
    const char *wrapper = getenv("VELKORN_TEST_WRAPPER");
    const std::string velkorn = "env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " +
                                (wrapper == nullptr ? "" : wrapper) + " " + tool_path();
    const std::string full = "velkorn: setsockopt failed: No space left on device";
    // Runs the workers; the number of lines of each kind, none unexpected.
    const auto answers = [&](const std::string &workers, std::map<std::string, int> &seen) {
        std::string unexpected;
        for (const std::string &text : lines_of(shell("v=" + quoted(velkorn) + "; " + workers + " wait"))) {
            const bool known =
                text == "delete 0" || text == "add 0" || text == "add 255" || text == "list 0" || text == full;
            if (known)
                ++seen[text];
            else
                unexpected += text + "\n";
        }
        return unexpected;
    };

    // 128 deletes of filled entries, 32 adds of new ones, 16 listings.
    std::map<std::string, int> first;
    EXPECT_EQ(answers("for w in $(seq 0 15); do (for j in $(seq 1 8); do $v -D -t 10.200.$w.$j/1000 2>&1; "
                      "echo delete $?; done) & done; "
                      "for w in $(seq 0 7); do (for j in 1 2 3 4; do $v -A -t 10.3.$w.$j/80 -R 10.2.0.1/8080 2>&1; "
                      "echo add $?; done) & done; "
                      "for w in $(seq 0 7); do (for j in 1 2; do $v -L >/dev/null 2>&1; echo list $?; done) & done;",
                      first),
              "");
    EXPECT_EQ(first["delete 0"], 128);
    EXPECT_EQ(first["list 0"], 16);
    EXPECT_EQ(first["add 0"] + first["add 255"], 32);
    EXPECT_EQ(first[full], first["add 255"]);

    int entries = 0;
    for (const std::string &text : lines_of(listing()))
        entries += text.rfind("tcp ", 0) == 0;
    EXPECT_EQ(entries, capacity - 16 - 128 + first["add 0"]);
    const int room = capacity - entries;
    // room + 16 adds in 16 workers.
    std::map<std::string, int> second;
    const int per_worker = (room + 16) / 16;
    const int extra = (room + 16) % 16;
    std::string adders;
    for (int w = 0; w < 16; ++w) {
        const int count = per_worker + (w < extra ? 1 : 0);
        adders += "(for j in $(seq 1 " + std::to_string(count) + "); do $v -A -t 10.4." + std::to_string(w) +
                  ".$j/80 -R 10.2.0.1/8080 2>&1; echo add $?; done) & ";
    }
    EXPECT_EQ(answers(adders, second), "");
    EXPECT_EQ(second["add 0"], room);
    EXPECT_EQ(second["add 255"], 16);
    EXPECT_EQ(second[full], 16);
}

// What runs a command with this many descriptors at most. Descriptors that the test runner leaves
// open are closed first, so that the limit counts alike; the leak checker, which needs descriptors
// of its own at exit, is off.
std::vector<std::string> with_descriptors(int descriptors)
{
    return {"bash", "-c",
            "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; "
            "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ulimit -n " +
                std::to_string(descriptors) + " && exec \"$@\"",
            "limited"};
}

// However few descriptors a caller has, a request is answered or refused with an errno, the tool's
// own message and status: no library ends the process.
TEST_F(Netfilter, FewDescriptorsAreAnErrnoNotAnExit)
{
    if (tool_is_wrapped())
        GTEST_SKIP() << "valgrind needs descriptors of its own";
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0);
    const std::vector<std::vector<std::string>> requests = {
        {"-A", "-t", "10.9.9.9/81", "-R", "10.1.1.1/80"}, {"-D", "-t", "10.9.9.9/81"}, {"-L"}, {"-C"}};
    int refusals = 0;
    for (int descriptors = 4; descriptors <= 8; ++descriptors) {
        const std::vector<std::string> limited = with_descriptors(descriptors);
        for (const auto &args : requests) {
            const run_result r = run(args, limited);
            const std::string what = args[0] + " with " + std::to_string(descriptors) + " descriptors";
            // A listing given is whole: its notes too.
            if (r.status == 0 && args[0] == "-L") {
                EXPECT_NE(r.out.find(forwarding_line), std::string::npos) << what << ": " << r.out;
            }
            if (r.status == 0)
                continue;
            ++refusals;
            if (args[0] == "-L") {
                EXPECT_EQ(r.status, 1) << what << ": " << r.err;
                EXPECT_EQ(r.out, "Could not open /proc/net/dravelune\nAre you sure you have Port Forwarding "
                                 "installed?\n")
                    << what;
            } else {
                const bool refused = r.status == 255 && r.err == "velkorn: setsockopt failed: Too many open files\n";
                const bool no_socket =
                    r.status == 1 && r.err == "velkorn: socket creation failed: Too many open files\n";
                EXPECT_TRUE(refused || no_socket) << what << ": status " << r.status << ", " << r.err;
            }
        }
    }
    EXPECT_GT(refusals, 0) << "no limit was low enough to refuse anything";
}

struct interruption_case {
    const char *rule; // of fail_calls
    std::vector<std::string> args;
};

// A signal's EINTR, in a program whose handler does not restart calls, is the change's answer: the
// change is neither resumed nor read again, is refused in time, and commits nothing.
TEST_F(Netfilter, InterruptedCallIsTheAnswerAndCommitsNothing)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0);
    const std::string table = listing();
    const std::string generation = shell(NFT_GENERATION);
    ASSERT_NE(generation, "");
    const interruption_case cases[] = {
        {"sendmsg-interrupted", {"-A", "-t", "10.9.9.9/81", "-R", "10.1.1.1/80"}},
        {"sendmsg-interrupted", {"-D", "-t", "10.9.9.9/80"}},
        {"sendmsg-interrupted", {"-C"}},
        {"recvmsg-interrupted", {"-A", "-t", "10.9.9.9/81", "-R", "10.1.1.1/80"}},
        {"recvmsg-interrupted", {"-D", "-t", "10.9.9.9/80"}},
    };
    for (const interruption_case &c : cases) {
        const std::string what = std::string(c.rule) + " " + c.args[0];
        const run_result r = run(c.args, {"timeout", "-k", "5", "20", FAIL_CALLS, c.rule});
        EXPECT_EQ(r.status, 255) << what << ": " << r.err;
        EXPECT_EQ(r.err, "velkorn: setsockopt failed: Interrupted system call\n") << what;
        EXPECT_EQ(shell(NFT_GENERATION), generation) << what;
    }
    EXPECT_EQ(listing(), table);
}

// `nft list ruleset > /etc/nftables.conf` is a common way to keep a firewall, and `nft -j list
// ruleset` its JSON form: what the store lays must load back from either, with whichever nft the
// system has, into the ruleset as it is and into an empty one.
TEST_F(Netfilter, RulesetAsNftListsItLoadsBack)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/81"},
                                                                  {"-A", "-u", "10.9.9.9/53", "-R", "10.1.1.1/54"},
                                                                  {"-A", "-t", "0.0.0.0/82", "-R", "10.1.1.1/83"},
                                                                  {"-A", "-u", "0.0.0.0/53", "-R", "10.1.1.1/5353"}})
        ASSERT_EQ(run(args).status, 0);
    int status = -1;
    const std::string out = shell("t=$(mktemp) && j=$(mktemp) && nft list ruleset > $t && nft -j list ruleset > $j && "
                                  "grep -q 5353 $t && grep -q 5353 $j && nft -c -f $t 2>&1 && nft flush ruleset && "
                                  "nft -c -f $t 2>&1 && nft -j -c -f $j 2>&1; s=$?; rm -f $t $j; exit $s",
                                  &status);
    EXPECT_EQ(status, 0) << out;
}

enum class damaged_note { never, allowed, always };

struct load_back_case {
    const char *name;
    std::string list;   // what writes the ruleset to the file $f
    const char *load;   // the nft command that loads it back
    damaged_note until; // the listing's note on the damaged table until the next change
};

void PrintTo(const load_back_case &c, std::ostream *out)
{
    *out << c.name;
}

class LoadedBack : public NetfilterNamespace, public ::testing::WithParamInterface<load_back_case> {};

// A ruleset kept as nft lists it and loaded back into an emptied one holds our table with its
// entries, which forward and count; the next change takes it. nft 1.0.6's JSON loses the table's
// comment (1.1.3's keeps it): the rules' mark tells the table as ours.
TEST_P(LoadedBack, IntoAnEmptiedRulesetKeepsItsEntriesAndTakesTheNextChange)
{
    const load_back_case &c = GetParam();
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    int status = -1;
    const std::string out =
        shell("f=$(mktemp) && " + c.list + " && nft flush ruleset && " + c.load + " $f 2>&1; s=$?; rm -f $f; exit $s",
              &status);
    ASSERT_EQ(status, 0) << out;
    // A flow through each entry, counted by the rules loaded back.
    shell("(: <>/dev/tcp/10.9.9.9/5000) 2>/dev/null; echo x >/dev/udp/10.9.9.9/5002");
    const std::string exact = line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 1);
    const std::string wildcard = line("udp", "0.0.0.0/5002", "10.9.9.9/6000", 1);
    const std::string whole = header + exact + wildcard + forwarding_off;
    const std::string listed = listing();
    if (c.until == damaged_note::never)
        EXPECT_EQ(listed, whole);
    else if (c.until == damaged_note::always)
        EXPECT_EQ(listed, whole + damaged_rules);
    else
        EXPECT_TRUE(listed == whole || listed == whole + damaged_rules) << listed;

    const run_result added = run({"-A", "-t", "10.9.9.9/5001", "-R", "10.9.9.9/6000"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(listing(), header + exact + line("tcp", "10.9.9.9/5001", "10.9.9.9/6000", 0) + wildcard + forwarding_off);
    EXPECT_EQ(shell("nft list table ip dravelune | grep -cP '^\\tcomment \"velkorn forwarding table\"$'"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Netfilter, LoadedBack,
    ::testing::Values(load_back_case{"Text", "nft list ruleset > $f", "nft -f", damaged_note::never},
                      load_back_case{"Json", "nft -j list ruleset > $f", "nft -j -f", damaged_note::allowed},
                      // What nft 1.0.6's JSON does, for every nft: the table's comment lost.
                      load_back_case{"TextWithoutTheTablesComment", "nft list ruleset | sed '/^\\tcomment /d' > $f",
                                     "nft -f", damaged_note::always}),
    [](const ::testing::TestParamInfo<load_back_case> &info) { return std::string(info.param.name); });

// Another program committing as fast as it can refuses none of our changes: an add or a delete on
// a whole table sends its elements as `nft add element` does, without a generation to match.
TEST_F(Netfilter, ChangesSucceedWhileAnotherProgramCommitsUnthrottled)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/80"}).status, 0);
    const char *wrapper = getenv("VELKORN_TEST_WRAPPER");
    const std::string velkorn = "env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " +
                                (wrapper == nullptr ? "" : wrapper) + " " + tool_path();
    const int pairs = tool_is_wrapped() ? 20 : 100;
    const std::string out =
        shell("v=" + quoted(velkorn) +
              "; " NFT_CHURN " 120 >/dev/null & w=$!; sleep 0.2; "
              "for i in $(seq 1 " +
              std::to_string(pairs) +
              "); do $v -A -t 10.9.9.9/$((1000+i)) -R 10.1.1.1/80; echo $?; "
              "$v -D -t 10.9.9.9/$((1000+i)); echo $?; done 2>&1 | sort | uniq -c | awk '{ print $1, $2 }'; kill $w; "
              "wait $w");
    EXPECT_EQ(out, std::to_string(2 * pairs) + " 0\n");
    EXPECT_EQ(listing(), header + line("tcp", "10.9.9.9/80", "10.1.1.1/80", 0) + forwarding_off);
}

// Saves taken while two files are restored in turn, and while single changes go on beside, are
// each one of the two tables: never a mix, never a line twice, never a missing entry.
TEST_F(Netfilter, SavesDuringRestoresAndChangesAreTablesThatExisted)
{
    const temporary_path dir_cleanup("velkorn-torn");
    const std::string &dir = dir_cleanup.path;
    fs::create_directories(dir);
    for (const char *name : {"a", "b"}) {
        std::ofstream file(dir + "/" + name);
        file << save_header;
        for (int i = 1; i <= 300; ++i)
            file << "tcp 10." << (name[0] == 'a' ? 20 : 21) << '.' << i / 250 << '.' << i % 250 + 1
                 << "/80 10.1.1.1/80\n";
    }
    const std::string restore = (fs::path(tool_path()).parent_path() / "velkorn-restore").string();
    const std::string save = (fs::path(tool_path()).parent_path() / "velkorn-save").string();
    const std::string velkorn = "env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " + tool_path();
    const std::string out =
        shell("d=" + quoted(dir) + "; " + restore +
              " $d/a; "
              "(for i in $(seq 1 40); do " +
              restore + " $d/b; " + restore +
              " $d/a; done) & r=$!; "
              "(for i in $(seq 1 200); do " +
              velkorn + " -A -t 10.30.0.1/$((1000+i)) -R 10.1.1.1/80; " + velkorn +
              " -D -t 10.30.0.1/$((1000+i)); done) & c=$!; "
              "for i in $(seq 1 100); do " +
              save +
              " > $d/s 2>/dev/null || { echo failed; continue; }; "
              "grep -v '10.30.0.1' $d/s > $d/t; cmp -s $d/t $d/a && echo a && continue; "
              "cmp -s $d/t $d/b && echo b && continue; echo torn; done | sort | uniq -c | sed 's/ *[0-9]* //'; "
              "wait $r $c");
    fs::remove_all(dir);
    EXPECT_EQ(out.find("torn"), std::string::npos) << out;
    EXPECT_NE(out.find("a\n"), std::string::npos) << out;
}

struct allocation_case {
    const char *what;
    std::vector<std::string> args;
    bool removes; // the entry udp 10.9.9.9/5000 goes when the request is answered 0; else udp 10.9.9.9/5001 comes
};

// Whichever allocation of the facility's calls fails, the request is answered with the tool's own
// message and status, and 0 exactly when the change committed: then the removed entry's flows are gone.
TEST_F(Netfilter, FailedAllocationsAreAnErrnoNotAnAbort)
{
    const char *first = getenv("VELKORN_TEST_PRELOAD_FIRST");
    if (tool_is_wrapped() || (first != nullptr && *first != '\0'))
        GTEST_SKIP() << "valgrind and the sanitizers allocate for themselves";
    const allocation_case cases[] = {
        {"add", {"-A", "-u", "10.9.9.9/5001", "-R", "127.0.0.1/6000"}, false},
        {"delete", {"-D", "-u", "10.9.9.9/5000"}, true},
        {"clear", {"-C"}, true},
        {"listing", {"-L"}, false},
    };
    const temporary_path count_file_cleanup("velkorn-allocations");
    const std::string &count_file = count_file_cleanup.path;
    const std::string velkorn = "env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + " " + tool_path();
    // Puts the entry (and a flow through it) back and the added one away; tells what was there.
    const std::string settle = "v=" + quoted(velkorn) +
                               "; l=$($v -L); echo \"$l\" | grep -c ' 10.9.9.9/5000 '; "
                               "echo \"$l\" | grep -c ' 10.9.9.9/5001 '; "
                               "conntrack -L -p udp --dport 5000 2>/dev/null | grep -c sport=6000; "
                               "echo \"$l\" | grep -q ' 10.9.9.9/5000 ' || $v -A -u 10.9.9.9/5000 -R 127.0.0.1/6000; "
                               "echo \"$l\" | grep -q ' 10.9.9.9/5001 ' && $v -D -u 10.9.9.9/5001; "
                               "echo x >/dev/udp/10.9.9.9/5000";
    ASSERT_EQ(shell(settle), "0\n0\n0\n");
    const auto failing_at = [&](const allocation_case &c, unsigned long k) {
        run_options options;
        options.prefix = enter();
        options.prefix.insert(options.prefix.end(),
                              {"env", "LD_PRELOAD=" FAIL_MALLOC ":" DRAVELUNE_NFT_LIBRARY,
                               "FAIL_MALLOC_AT=" + std::to_string(k), "FAIL_MALLOC_COUNT=" + count_file});
        return run_tool(c.args, options);
    };
    for (const allocation_case &c : cases) {
        ASSERT_EQ(failing_at(c, 0).status, 0) << c.what;
        std::ifstream counted(count_file);
        unsigned long allocations = 0;
        ASSERT_TRUE(counted >> allocations) << c.what;
        ASSERT_GT(allocations, 10U) << c.what;
        shell(settle);
        int refused = 0;
        for (unsigned long k = 1; k <= allocations; ++k) {
            const run_result r = failing_at(c, k);
            const std::string what = std::string(c.what) + ", allocation " + std::to_string(k);
            if (c.args[0] == "-L") {
                EXPECT_TRUE(r.status == 0 ||
                            (r.status == 1 && r.out == "Could not open /proc/net/dravelune\nAre you sure you have "
                                                       "Port Forwarding installed?\n"))
                    << what << ": status " << r.status << ", " << r.out << r.err;
            } else if (r.status != 0) {
                const bool no_socket = r.status == 1 && r.err.rfind("velkorn: socket creation failed: ", 0) == 0;
                const bool refused_option = r.status == 255 && r.err.rfind("velkorn: setsockopt failed: ", 0) == 0;
                EXPECT_TRUE(no_socket || refused_option) << what << ": status " << r.status << ", " << r.err;
            }
            refused += r.status != 0;
            const std::vector<std::string> seen = lines_of(shell(settle));
            ASSERT_EQ(seen.size(), 3U) << what;
            const bool changed = c.removes ? seen[0] == "0" : seen[1] == "1";
            if (c.args[0] != "-L") {
                EXPECT_EQ(changed, r.status == 0) << what << ": status " << r.status;
            }
            if (c.removes && changed) {
                EXPECT_EQ(seen[2], "0") << what << ": the removed entry's flow is still tracked";
            }
        }
        EXPECT_GT(refused, 0) << c.what << ": no failed allocation was seen";
    }
}

struct removal_case {
    const char *what;
    std::vector<std::string> args; // velkorn's; velkorn-restore of a file with udp 10.9.9.9/5001 when empty
};

const removal_case removals[] = {
    {"delete", {"-D", "-u", "10.9.9.9/5000"}},
    {"clear", {"-C"}},
    {"restore without the entry", {}},
};

// With few descriptors a change that removes an entry is refused, or it commits and drops the
// entry's flows: what the drop needs is had before the commit.
TEST_F(Netfilter, FewDescriptorsLeaveNoFlowOfARemovedEntry)
{
    if (tool_is_wrapped())
        GTEST_SKIP() << "valgrind needs descriptors of its own";
    const temporary_path saved_cleanup("velkorn-saved");
    const std::string &saved = saved_cleanup.path;
    std::ofstream(saved) << "udp 10.9.9.9/5001 127.0.0.1/6001\n";
    const std::string flows = "conntrack -L -p udp --dport 5000 2>/dev/null | grep -c sport=6000";
    for (const removal_case &c : removals) {
        int committed = 0;
        int refused = 0;
        for (int descriptors = 4; descriptors <= 9; ++descriptors) {
            const std::string what = std::string(c.what) + " with " + std::to_string(descriptors) + " descriptors";
            ASSERT_EQ(run({"-C"}).status, 0) << what;
            ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0) << what;
            ASSERT_EQ(shell("echo x >/dev/udp/10.9.9.9/5000; " + flows), "1\n") << what;
            const std::vector<std::string> limited = with_descriptors(descriptors);
            const run_result r =
                c.args.empty() ? run_program("velkorn-restore", {saved}, "", limited) : run(c.args, limited);
            const bool gone = listing().find(" 10.9.9.9/5000 ") == std::string::npos;
            EXPECT_EQ(gone, r.status == 0) << what << ": status " << r.status << ", " << r.err;
            if (gone) {
                EXPECT_EQ(shell(flows), "0\n") << what << ": the removed entry's flow is still tracked";
            }
            committed += r.status == 0;
            refused += r.status != 0;
        }
        EXPECT_GT(committed, 0) << c.what << ": no limit let the change commit";
        EXPECT_GT(refused, 0) << c.what << ": no limit was low enough to refuse it";
    }
}

// A termination signal that arrives as the change commits acts once the removed entry's flows are
// dropped.
TEST_F(Netfilter, TerminationAtTheCommitWaitsForTheFlowsToBeDropped)
{
    const temporary_path saved_cleanup("velkorn-saved");
    const std::string &saved = saved_cleanup.path;
    std::ofstream(saved) << "udp 10.9.9.9/5001 127.0.0.1/6001\n";
    for (const removal_case &c : removals) {
        ASSERT_EQ(run({"-C"}).status, 0) << c.what;
        ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0) << c.what;
        const std::string flows = "conntrack -L -p udp --dport 5000 2>/dev/null | grep -c sport=6000";
        EXPECT_EQ(shell("echo x >/dev/udp/10.9.9.9/5000; " + flows), "1\n") << c.what;
        // The first sendmsg of a change is its batch.
        const std::vector<std::string> at_commit = {AT_SENDMSG, "1", "term"};
        const run_result r =
            c.args.empty() ? run_program("velkorn-restore", {saved}, "", at_commit) : run(c.args, at_commit);
        EXPECT_EQ(r.status, 128 + SIGTERM) << c.what << ": " << r.err;
        EXPECT_EQ(listing().find(" 10.9.9.9/5000 "), std::string::npos) << c.what << ": the change did not commit";
        EXPECT_EQ(shell(flows), "0\n") << c.what << ": the removed entry's flow is still tracked";
    }
}

// As a delete commits, every descriptor the facility holds, the tracked-flow socket too, is closed
// on exec: a program that starts another at that moment leaves it none.
TEST_F(Netfilter, NoDescriptorOfTheFacilityOutlivesAnExec)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    shell("echo x >/dev/udp/10.9.9.9/5000");
    const temporary_path seen_cleanup("velkorn-inheritable");
    const std::string &seen = seen_cleanup.path;
    // The delete of udp 10.9.9.9/5000, its first sendmsg the batch, with no descriptor of the test
    // runner's left open.
    const std::string answer = shell("for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; "
                                     "done; exec " AT_SENDMSG " 1 inheritable " +
                                     seen + " env LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) +
                                     " " SEND_RECORD " 1602 110000000909090a000000008813000000000000");
    EXPECT_EQ(answer, "0\n");
    std::ifstream file(seen);
    const std::string inheritable((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(file.is_open()) << "the delete sent nothing";
    EXPECT_EQ(inheritable, "") << "descriptors left to an exec";
    EXPECT_EQ(listing().find(" 10.9.9.9/5000 "), std::string::npos);
}

struct linked_case {
    const char *library;
    bool netfilter; // links libnftnl, libmnl and libnetfilter-conntrack
};

// Only the netfilter store's module links the netfilter libraries: the preloaded facility loads it
// when no keeper answers, and the file-backed facility never does.
TEST(NetfilterLibrary, OnlyTheStoreModuleLinksTheNetfilterLibraries)
{
    const linked_case cases[] = {
        {DRAVELUNE_NFT_DIRECT, true}, {DRAVELUNE_NFT_LIBRARY, false}, {DRAVELUNE_EMU_LIBRARY, false}};
    for (const linked_case &c : cases) {
        const std::string needed = capture(std::string("readelf -d ") + c.library);
        ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << "cannot read the needs of " << c.library;
        EXPECT_EQ(needed.find("libnftables"), std::string::npos) << c.library;
        for (const char *name : {"[libnftnl.so", "[libmnl.so", "[libnetfilter_conntrack.so"})
            EXPECT_EQ(needed.find(name) != std::string::npos, c.netfilter) << c.library << " " << name;
    }
}

} // namespace
