// SPDX-License-Identifier: GPL-2.0-or-later
// A keeper killed after it carried out a request and before it answered: the run finds out from
// the table as it now stands what was done, and says so; it never reports a change it made as not
// made. The keeper is killed by a preloaded aid (tests/die_at_answer.cpp) at its second answer, the
// first being the access check's.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nft_namespace.hpp"
#include "run_tool.hpp"

namespace {

const std::string added = line("tcp", "1.2.3.5/80", "5.6.7.8/800", 0);
const char made_line[] = "the keeper went away before it answered; the table shows the change made\n";

class KeeperStatuses : public NetfilterNamespace {
protected:
    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        if (HasFatalFailure())
            return;
        start_keeper_with_an_entry();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(start_keeper({}, {"env", "LD_PRELOAD=" + preload_list(DIE_AT_ANSWER), "DIE_AT_ANSWER=2"}))
            << keeper_log();
    }

    void TearDown() override
    {
        if (keeper > 0) {
            EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL) << "the keeper was not killed at its answer";
        }
        NetfilterNamespace::TearDown();
        if (!saved.empty())
            std::filesystem::remove(saved);
    }

    // The killed keeper's table was laid to persist: the table itself answers afterwards.
    void expect_killed()
    {
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 500 && (ended = waitpid(keeper, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(ended, keeper) << "the keeper was not killed at its answer";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << keeper_log();
        keeper = -1;
    }

    std::string saved;
};

TEST_F(KeeperStatuses, AnAddMadeIsReportedMade)
{
    const run_result r = run({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"});
    expect_killed();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("velkorn: ") + made_line);
    EXPECT_NE(listing().find(added), std::string::npos);
}

TEST_F(KeeperStatuses, ADeleteMadeIsReportedMade)
{
    const run_result r = run({"-D", "-t", "1.2.3.4/80"});
    expect_killed();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("velkorn: ") + made_line);
    EXPECT_EQ(listing().find(kept_entry), std::string::npos);
}

// An add the keeper refused (the key is there with another remote) is reported not made.
TEST_F(KeeperStatuses, AnAddNotMadeIsReportedNotMade)
{
    const run_result r = run({"-A", "-t", "1.2.3.4/80", "-R", "9.9.9.9/9"});
    expect_killed();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "velkorn: cannot reach the keeper: it went away before it answered, the change not made\n"
                     "velkorn: setsockopt failed: Input/output error\n");
    EXPECT_NE(listing().find(kept_entry), std::string::npos);
}

// Never "not replaced" for a table that was.
TEST_F(KeeperStatuses, AReplaceMadeIsReportedMade)
{
    char name[] = "/tmp/velkorn-statuses-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    saved = name;
    std::ofstream(saved) << "tcp 1.2.3.5/80 5.6.7.8/800\ntcp 1.2.3.6/80 5.6.7.8/800\n";
    const run_result r = run_program("velkorn-restore", {saved});
    expect_killed();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("velkorn-restore: ") + made_line);
    EXPECT_EQ(listing(),
              listing_header + added + line("tcp", "1.2.3.6/80", "5.6.7.8/800", 0) + forwarding_off + not_local);
}

} // namespace
