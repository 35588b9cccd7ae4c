// SPDX-License-Identifier: GPL-2.0-or-later
// Who velkornd serves: exactly the callers that the kernel would let change the table themselves,
// judged on what they were when they opened their netfilter socket, whatever they exec afterwards.
// Run as root of the machine the namespace keeps the machine's users, so that callers of another
// uid, a setuid and a file-capability program are tried; otherwise those rows are skipped.
#include <signal.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nft_namespace.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class KeeperCallers : public NetfilterNamespace {
protected:
    KeeperCallers() { machine_users = machine_root() && others_reach(tool_path()); }

    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        if (!HasFatalFailure())
            start_keeper_with_an_entry();
    }

    // A copy of sleep in a directory every user can reach, given its privilege by make, a shell
    // command run with the copy's path in $1.
    std::string waiting_program(const std::string &name, const std::string &make)
    {
        const std::string path = scratch_dir() + "/" + name;
        fs::copy_file("/usr/bin/sleep", path);
        int status = -1;
        const std::string said = capture("sh -c " + quoted(make) + " sh " + path + " 2>&1", &status);
        EXPECT_EQ(status, 0) << make << ": " << said;
        return path;
    }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool few_descriptors_tried = false; // the sanitizer's leak check needs descriptors of its own
#else
constexpr bool few_descriptors_tried = true;
#endif

struct caller_case {
    const char *who;
    std::vector<std::string> prefix; // what runs velkorn as that caller, inside the namespace
    bool needs_machine_root;
    bool served;
    int uid;                      // as the keeper's audit line names it
    bool few_descriptors = false; // not tried where the sanitizer needs descriptors of its own
};

std::string kept_entry()
{
    return line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0);
}

// Each caller tries an add of an entry of its own and a clear; the table afterwards holds exactly
// what the served ones asked for.
TEST_F(KeeperCallers, ServesExactlyTheCallersTheKernelWouldLetChangeTheTable)
{
    const std::vector<caller_case> cases = {
        {"root", {}, false, true, 0},
        {"root without CAP_NET_ADMIN",
         {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"},
         false,
         false,
         0},
        {"root with CAP_NET_ADMIN only",
         {"setpriv", "--inh-caps=-all", "--bounding-set=-all,+net_admin"},
         false,
         true,
         0},
        {"a user with ambient CAP_NET_ADMIN", joined(as_nobody, {"--inh-caps=+net_admin", "--ambient-caps=+net_admin"}),
         true, true, 65534},
        {"root of a child user namespace", {"unshare", "-U", "--map-root-user"}, false, false, 0},
        {"nobody", as_nobody, true, false, 65534},
        {"a caller at ulimit -n 6", {"bash", "-c", "ulimit -n 6 && exec \"$@\"", "bash"}, false, true, 0, true},
    };
    int n = 0;
    for (const caller_case &c : cases) {
        ++n;
        if (c.needs_machine_root && !machine_users) {
            std::printf("skipped \"%s\": needs root of the machine, and a build tree that another uid reaches\n",
                        c.who);
            continue;
        }
        if (c.few_descriptors && !few_descriptors_tried) {
            std::printf("skipped \"%s\": the sanitizer needs descriptors of its own\n", c.who);
            continue;
        }
        const std::string local = "10.0." + std::to_string(n) + ".1/80";
        const run_result add = run({"-A", "-t", local, "-R", "10.0.200.1/80"}, c.prefix);
        const run_result listed = run({"-L"}, c.prefix);
        if (c.served) {
            EXPECT_EQ(add.status, 0) << c.who << ": " << add.err;
            EXPECT_EQ(add.err, "") << c.who;
            EXPECT_EQ(listed.status, 0) << c.who << ": " << listed.err;
            EXPECT_NE(listed.out.find(kept_entry()), std::string::npos) << c.who;
        } else {
            EXPECT_EQ(add.status, 1) << c.who;
            EXPECT_EQ(add.err, "velkorn: socket creation failed: Operation not permitted\n") << c.who;
            EXPECT_EQ(listed.status, 1) << c.who;
            EXPECT_EQ(run({"-C"}, c.prefix).status, 1) << c.who;
            const run_result restore = run_program("velkorn-restore", {"/dev/null"}, "", c.prefix);
            EXPECT_EQ(restore.status, 1) << c.who;
            EXPECT_EQ(restore.err, "velkorn-restore: the table was not replaced: Operation not permitted\n") << c.who;
            const std::string refused = "refused a caller without CAP_NET_ADMIN over this network namespace (uid " +
                                        std::to_string(c.uid) + ", pid ";
            // At most 5 refusals a minute are written: past those, none.
            const std::string log = keeper_log();
            std::size_t written = 0;
            for (std::size_t at = log.find("refused a caller"); at != std::string::npos;
                 at = log.find("refused a caller", at + 1))
                ++written;
            EXPECT_TRUE(log.find(refused) != std::string::npos || written == 5) << c.who << "\n" << log;
        }
        // Who asked is in the keeper's audit line of the add, as the kernel recorded it at connect().
        const std::string audited =
            "velkornd: added tcp " + local + " -> 10.0.200.1/80 (uid " + std::to_string(c.uid) + ", pid ";
        EXPECT_EQ(keeper_log().find(audited) != std::string::npos, c.served) << c.who << "\n" << keeper_log();
        const std::string table = listing();
        EXPECT_EQ(table.find(line("tcp", local.c_str(), "10.0.200.1/80", 0)) != std::string::npos, c.served)
            << c.who << "\n"
            << table;
        EXPECT_NE(table.find(kept_entry()), std::string::npos) << c.who << ": the table was cleared\n" << table;
    }
}

struct exec_case {
    const char *what;
    const char *make; // gives the copy of sleep at $1 its privilege
};

// A caller connects as nobody, then execs a privileged program that waits while a child of its
// sends the request on the inherited connection: the keeper refuses it, as the kernel would refuse
// nobody's own netfilter socket, and the table stays as it was.
TEST_F(KeeperCallers, RefusesACallerThatExecsAPrivilegedProgramAfterConnecting)
{
    if (!machine_users)
        GTEST_SKIP() << "needs root of the machine and a build tree that other users reach, for nobody and a "
                        "setuid-root program";
    const exec_case cases[] = {
        {"a setuid-root program", "chown root:root \"$1\" && chmod 4755 \"$1\""},
        {"a program with cap_net_admin in its file capabilities", "setcap cap_net_admin+ep \"$1\""},
    };
    int n = 0;
    for (const exec_case &c : cases) {
        const std::string program = waiting_program("sleep" + std::to_string(++n), c.make);
        for (const char *request : {"clear", "add"}) {
            std::string command;
            for (const auto &word : joined(as_nobody, {KEEPER_CALLER, request, program, "3"}))
                command += word + " ";
            EXPECT_EQ(shell(command), std::to_string(EPERM) + "\n") << c.what << ", " << request;
            const std::string table = listing();
            EXPECT_NE(table.find(kept_entry()), std::string::npos) << c.what << ", " << request << "\n" << table;
            EXPECT_EQ(table.find("10.1.1.1/22"), std::string::npos) << c.what << ", " << request << "\n" << table;
        }
    }
}

struct squatter_case {
    const char *what;
    std::vector<std::string> prefix; // the squatter's
    const char *mode;
    bool needs_machine_root;
};

// Where no keeper listens, a squatter of its name is not waited on: one that is not root is not
// believed, and a full backlog is not waited for; root's add goes to the table at once, and the
// listing is the table's own.
TEST_F(KeeperCallers, GoesToTheTableAtOnceAroundASquatter)
{
    EXPECT_EQ(stop_keeper(), 0);
    const squatter_case cases[] = {
        {"nobody, answering every request with success and a forged listing", as_nobody, "lie", true},
        {"root, with a full backlog", {}, "full", false},
    };
    for (const squatter_case &c : cases) {
        if (c.needs_machine_root && !machine_users) {
            std::printf("skipped \"%s\": needs root of the machine, and a build tree that another uid reaches\n",
                        c.what);
            continue;
        }
        std::string command;
        for (const auto &word : joined(c.prefix, {KEEPER_PEER, "squat", c.mode}))
            command += word + " ";
        ASSERT_TRUE(in_background(command, "bound")) << c.what;
        const auto begin = std::chrono::steady_clock::now();
        const run_result add = run({"-A", "-t", "10.0.0.1/80", "-R", "10.0.200.1/80"});
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(add.status, 0) << c.what << ": " << add.err;
        EXPECT_EQ(add.err, "") << c.what;
        EXPECT_LT(took, std::chrono::seconds(3)) << c.what;
        const std::string table = listing();
        EXPECT_NE(table.find(line("tcp", "10.0.0.1/80", "10.0.200.1/80", 0)), std::string::npos) << c.what << table;
        EXPECT_EQ(table.find("forged"), std::string::npos) << c.what;
        ASSERT_EQ(run({"-D", "-t", "10.0.0.1/80"}).status, 0) << c.what;
        end_process(background.back());
    }
}

// 1,000 silent connections of nobody hold a few of the keeper's places: root's add and listing
// still answer within a second.
TEST_F(KeeperCallers, AnswersRootWithinASecondBesideAThousandSilentConnections)
{
    if (!machine_users)
        GTEST_SKIP() << "needs root of the machine and a build tree that other users reach, for connections of nobody";
    std::string command;
    for (const auto &word : joined(as_nobody, {KEEPER_PEER, "hold", "1000"}))
        command += word + " ";
    ASSERT_TRUE(in_background(command, "holding"));
    for (int i = 0; i < 3; ++i) {
        const std::string local = "10.0.0." + std::to_string(i + 1) + "/80";
        auto begin = std::chrono::steady_clock::now();
        const run_result add = run({"-A", "-t", local, "-R", "10.0.200.1/80"});
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(add.status, 0) << add.err;
        EXPECT_LT(took, std::chrono::seconds(1)) << "add " << i;
        begin = std::chrono::steady_clock::now();
        const run_result listed = run({"-L"});
        took = std::chrono::steady_clock::now() - begin;
        EXPECT_NE(listed.out.find(line("tcp", local.c_str(), "10.0.200.1/80", 0)), std::string::npos) << listed.err;
        EXPECT_LT(took, std::chrono::seconds(1)) << "listing " << i;
    }
}

} // namespace
