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
#include <string>
#include <thread>
#include <vector>

#include "run_tool.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string header = "proto local                 remote                connections\n\n";
const std::string forwarding_off =
    "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses of this host\n\n";

std::string quoted(const std::string &text)
{
    std::string q = "'";
    for (const char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Netfilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The namespace lives as long as this process; the test enters it for every command.
        char *const argv[] = {const_cast<char *>("unshare"), const_cast<char *>("-rn"), const_cast<char *>("sleep"),
                              const_cast<char *>("600"), nullptr};
        ASSERT_EQ(posix_spawnp(&holder, "unshare", nullptr, nullptr, argv, environ), 0);
        struct stat ours {};
        ASSERT_EQ(stat("/proc/self/ns/net", &ours), 0);
        const std::string theirs = "/proc/" + std::to_string(holder) + "/ns/net";
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (stat(theirs.c_str(), &st) == 0 && st.st_ino != ours.st_ino)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(shell("ip link set lo up && ip addr add 10.9.9.9/32 dev lo && echo up"), "up\n");
    }
    void TearDown() override
    {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }

    std::vector<std::string> enter() const
    {
        return {"nsenter", "-t", std::to_string(holder), "-U", "-n", "--preserve-credentials"};
    }

    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &inner_prefix = {})
    {
        // Preloaded by env, the last command before the tool, so that a helper of the other
        // architecture (nsenter, unshare) does not load it.
        run_options options;
        options.prefix = enter();
        options.prefix.insert(options.prefix.end(), inner_prefix.begin(), inner_prefix.end());
        options.prefix.insert(options.prefix.end(), {"env", "LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY)});
        return run_tool(args, options);
    }

    // A bash script inside the namespace; its standard output.
    std::string shell(const std::string &script, int *status = nullptr)
    {
        std::string command;
        for (const auto &word : enter())
            command += word + ' ';
        return capture(command + "bash -c " + quoted(script) + " 2>/dev/null", status);
    }

    std::string listing() { return run({"-L"}).out; }

    pid_t holder = -1;
};

std::string line(const char *proto, const char *local, const char *remote, int count)
{
    char text[96];
    snprintf(text, sizeof text, "%-5s %-21s %-21s %d\n\n", proto, local, remote, count);
    return text;
}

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
    const std::string table = header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + forwarding_off;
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
    EXPECT_EQ(listing(), header + entries + forwarding_off);
    shell("echo 1 > /proc/sys/net/ipv4/ip_forward");
    EXPECT_EQ(listing(), header + entries);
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
    const std::string rules = "nft list chain ip dravelune prerouting | grep -c 'dnat ip to'";
    for (const auto &c : cases) {
        ASSERT_EQ(run({"-C"}).status, 0) << c.what;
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
        EXPECT_EQ(listing(), header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + kept + forwarding_off) << c.what;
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
    ASSERT_EQ(run({"-C"}).status, 0);
    EXPECT_EQ(shell(handles), before);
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
    EXPECT_EQ(listing(), header + line("tcp", "10.1.0.1/80", "10.2.0.1/8080", 0) + forwarding_off);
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

// The file-backed facility stays free of netfilter libraries.
TEST(NetfilterLibrary, FileBackedFacilityLoadsNoNetfilterLibrary)
{
    const std::string needed_by_nft = capture("readelf -d " DRAVELUNE_NFT_LIBRARY);
    ASSERT_NE(needed_by_nft.find("[libnftnl.so"), std::string::npos) << "cannot read the libraries' needs";
    EXPECT_EQ(needed_by_nft.find("libnftables"), std::string::npos) << "the netfilter store speaks netlink itself";
    const std::string needed = capture("readelf -d " DRAVELUNE_EMU_LIBRARY);
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(needed.find("libnftables"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libnetfilter"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libnftnl"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libmnl"), std::string::npos) << needed;
}

} // namespace
