// SPDX-License-Identifier: GPL-2.0-or-later
// What a hostile caller of velkornd cannot do: freeze it with a descriptor whose close waits, or
// have it lay an entry that no add could make. Run as root of the machine, the hostile caller is
// nobody, whose places are bounded; otherwise it is root of the test's namespace.
#include <signal.h>
#include <sys/stat.h>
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

class KeeperHostile : public NetfilterNamespace {
protected:
    KeeperHostile() { machine_users = machine_root() && others_reach(tool_path()); }

    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_TRUE(start_keeper()) << keeper_log();
        }
    }

    // The hostile caller's prefix inside the namespace.
    std::vector<std::string> hostile() const { return machine_users ? as_nobody : std::vector<std::string>{}; }

    std::string command(std::vector<std::string> words)
    {
        std::string text;
        for (const std::string &w : words)
            text += quoted(w) + " ";
        return text;
    }

    std::string hostile_peer(const std::vector<std::string> &args)
    {
        std::vector<std::string> words = hostile();
        words.emplace_back(KEEPER_PEER);
        words.insert(words.end(), args.begin(), args.end());
        return command(words);
    }
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

struct linger_case {
    const char *how;
    const char *kind; // keeper_peer linger's
};

class KeeperLinger : public KeeperHostile, public ::testing::WithParamInterface<linger_case> {};

// A caller passes TCP sockets whose last close waits 30 s for a listener that never accepts: the
// keeper closes them aside and answers root's add and listing within a second. Nobody's closes
// that wait hold its own places, so its next connection is refused, until they end. Each way of
// passing them has a keeper of its own, so that no close of another is still pending.
TEST_P(KeeperLinger, AnswersRootWithinASecondWhilePassedSocketsLingerOnTheirClose)
{
    if (!machine_users)
        GTEST_SKIP()
            << "needs root of the machine and a build tree that other users reach, for a hostile user other than root";
    const linger_case &c = GetParam();
    ASSERT_TRUE(in_background(hostile_peer({"linger", c.kind, "12"}), "passed")) << c.how << "\n"
                                                                                 << background_said << keeper_log();
    for (int i = 1; i <= 3; ++i) {
        const std::string local = "10.0.1." + std::to_string(i) + "/80";
        auto begin = std::chrono::steady_clock::now();
        const run_result add = run({"-A", "-t", local, "-R", "10.0.200.1/80"});
        EXPECT_EQ(add.status, 0) << c.how << ": " << add.err;
        EXPECT_LT(since(begin).count(), 1000) << c.how << ", add " << i;
        begin = std::chrono::steady_clock::now();
        const run_result listed = run({"-L"});
        EXPECT_NE(listed.out.find(line("tcp", local.c_str(), "10.0.200.1/80", 0)), std::string::npos)
            << c.how << ": " << listed.err;
        EXPECT_LT(since(begin).count(), 1000) << c.how << ", listing " << i;
    }
    const std::string refused_add = hostile_peer({"add", "6"});
    EXPECT_NE(shell(refused_add), std::to_string(EPERM) + "\n") << c.how << ": nobody got a place";
    // The listener gone, its connections are reset and the closes end.
    end_process(background.back());
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        back = shell(refused_add) == std::to_string(EPERM) + "\n";
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << c.how << ": the hostile caller's places did not come back\n" << keeper_log();
}

INSTANTIATE_TEST_SUITE_P(PassedSockets, KeeperLinger,
                         ::testing::Values(linger_case{"as the proof", "proof"},
                                           linger_case{"beside the proof in one message", "extra"},
                                           linger_case{"with the request's last byte", "later"}),
                         [](const ::testing::TestParamInfo<linger_case> &info) {
                             return std::string(info.param.kind);
                         });

struct replace_case {
    const char *what;
    const char *fields; // keeper_peer replace's, of the second entry
    int error;
};

// A replace's entries are checked as adds are: one that no add could make refuses the whole
// replace, and the table stays as it was.
TEST_F(KeeperHostile, RefusesAReplaceWithAnEntryNoAddCouldMake)
{
    const replace_case cases[] = {
        {"protocol 200", "200 80 80 134744072", EINVAL}, {"local port 0", "6 0 80 134744072", EINVAL},
        {"remote port 0", "6 80 0 134744072", EINVAL},   {"remote address 0", "6 80 80 0", EINVAL},
        {"a whole replace", "17 80 80 134744072", 0},
    };
    ASSERT_EQ(run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"}).status, 0);
    const std::string before = listing();
    for (const replace_case &c : cases) {
        EXPECT_EQ(shell(std::string(KEEPER_PEER) + " replace " + c.fields), std::to_string(c.error) + "\n") << c.what;
        const std::string now = listing();
        if (c.error != 0) {
            EXPECT_EQ(now, before) << c.what;
            continue;
        }
        EXPECT_NE(now.find(line("tcp", "9.9.9.9/9", "9.9.9.8/9", 0)), std::string::npos) << c.what << "\n" << now;
        EXPECT_NE(now.find(line("udp", "1.0.0.127/80", "8.8.8.8/80", 0)), std::string::npos) << c.what << "\n" << now;
    }
}

// A keeper run by hand beside a squatter of its name says whose the name is, as the kernel recorded
// the squatter at its listen().
TEST_F(KeeperHostile, NamesTheHolderOfItsNameWhenItIsTaken)
{
    ASSERT_EQ(stop_keeper(), 0);
    ASSERT_TRUE(in_background(hostile_peer({"squat", "mute"}), "bound")) << background_said;
    EXPECT_FALSE(start_keeper());
    const std::string said = "velkornd: another keeper already listens in this network namespace: the name is held by "
                             "uid " +
                             std::string(machine_users ? "65534" : "0") + ", pid " + std::to_string(background.back()) +
                             "\n";
    EXPECT_NE(keeper_log().find(said), std::string::npos) << keeper_log();
}

// A keeper of another uid than root, though it holds CAP_NET_ADMIN, is one that no client
// believes: it does not start, and lays no table.
TEST_F(KeeperHostile, RefusesToStartAsAUserOtherThanRoot)
{
    if (!machine_users)
        GTEST_SKIP() << "needs root of the machine and a build tree that other users reach, for nobody";
    ASSERT_EQ(stop_keeper(), 0);
    EXPECT_FALSE(start_keeper({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--inh-caps=+net_admin", "--ambient-caps=+net_admin"}));
    EXPECT_NE(keeper_log().find("velkornd: runs as uid 65534, not as root of its user namespace, and clients believe "
                                "no keeper of another uid: not started\n"),
              std::string::npos)
        << keeper_log();
    EXPECT_EQ(shell("nft list table ip dravelune >/dev/null 2>&1 || echo none"), "none\n");
}

// Floods of connects fill the keeper's backlog now and then: root's adds and deletes beside them,
// refused by the table the keeper owns when they find the backlog full, wait for the keeper, and
// every one is made.
TEST_F(KeeperHostile, MakesRootsChangesBesideAConnectFlood)
{
    if (!machine_users)
        GTEST_SKIP()
            << "needs root of the machine and a build tree that other users reach, for a hostile user other than root";
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(in_background(hostile_peer({"flood", "30"}), "flooding")) << i;
    }
    int made = 0;
    std::string said;
    for (int i = 1; i <= 20; ++i) {
        const std::string local = "10.0.1." + std::to_string(i) + "/80";
        const run_result add = run({"-A", "-t", local, "-R", "10.0.200.1/80"});
        const run_result del = run({"-D", "-t", local});
        made += add.status == 0 && del.status == 0 ? 1 : 0;
        said += add.err + del.err;
    }
    EXPECT_EQ(made, 20) << said;
    EXPECT_EQ(said, "");
}

} // namespace
