// SPDX-License-Identifier: GPL-2.0-or-later
// What velkornd takes from a client that speaks its protocol wrongly, and what the facility takes
// from a keeper that answers wrongly: nothing is carried out that was not asked for exactly, and
// neither end waits on the other past what it must.
#include <signal.h>
#include <time.h>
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

class KeeperProtocol : public NetfilterNamespace {
protected:
    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        if (!HasFatalFailure())
            start_keeper_with_an_entry();
    }

    std::string peer(const std::string &args) { return shell(std::string(KEEPER_PEER) + " " + args); }
};

struct change_case {
    const char *what;
    const char *args; // keeper_peer change OPTION PROTOCOL
    const char *answer;
};

// A change the facility could never send is refused, and the table stays as it was: an option that
// is neither add, delete nor clear is not carried out as a clear, and a protocol number is not cut
// to the two bytes of a record.
TEST_F(KeeperProtocol, RefusesChangesNoRecordCouldAsk)
{
    const change_case cases[] = {
        {"an unknown option", "1604 6", "cut\n"},
        {"protocol 65542, tcp in its low two bytes", "1601 65542", "22\n"},
        {"protocol 65553, udp in its low two bytes", "1601 65553", "22\n"},
    };
    for (const change_case &c : cases) {
        EXPECT_EQ(peer(std::string("change ") + c.args), c.answer) << c.what;
        const std::string table = listing();
        EXPECT_NE(table.find(kept_entry), std::string::npos) << c.what << "\n" << table;
        EXPECT_EQ(table.find("9.9.9.9/9"), std::string::npos) << c.what << "\n" << table;
    }
    EXPECT_EQ(peer("change 1601 6"), "0\n") << "the same add with its protocol right";
    EXPECT_NE(listing().find(line("tcp", "9.9.9.9/9", "9.9.9.8/9", 0)), std::string::npos);
}

// Bytes that cannot become a request of this version are cut off at once, not waited on until the
// connection's deadline; so is a client that sends half a request and closes its end, and one whose
// first request brings two descriptors where one is its proof.
TEST_F(KeeperProtocol, CutsOffWhatIsNoRequestAtOnce)
{
    for (const char *kind :
         {"wrong-magic", "wrong-version", "half", "access-body", "listing-body", "entries-body", "two-proofs"})
        EXPECT_EQ(peer(std::string("malformed ") + kind), "cut\n") << kind;
    EXPECT_NE(listing().find(kept_entry), std::string::npos);
}

// A believed keeper that reads the request and closes without an answer has not done it: the run
// fails, the keeper named as the cause, and does not report success.
TEST_F(KeeperProtocol, TakesNoAnswerForNoSuccess)
{
    EXPECT_EQ(stop_keeper(), 0);
    ASSERT_TRUE(in_background(std::string(KEEPER_PEER) + " squat close", "bound")) << background_said;
    const run_result add = run({"-A", "-t", "1.2.3.4/81", "-R", "5.6.7.8/800"});
    EXPECT_NE(add.status, 0);
    EXPECT_EQ(add.err.rfind("velkorn: cannot reach the keeper: ", 0), 0U) << add.err;
}

// A believed keeper's entries are checked as a saved table's are: a save of entries no add could
// make (protocol 99, remote port 0) fails rather than writing them.
TEST_F(KeeperProtocol, TakesNoEntryThatNoAddCouldMake)
{
    EXPECT_EQ(stop_keeper(), 0);
    ASSERT_TRUE(in_background(std::string(KEEPER_PEER) + " squat bad-entries", "bound")) << background_said;
    const run_result save = run_program("velkorn-save", {});
    EXPECT_EQ(save.status, 1) << save.out;
    EXPECT_EQ(save.out, "");
    EXPECT_NE(save.err.find("Input/output error"), std::string::npos) << save.err;
}

// Both ends count their time limits in 64-bit milliseconds: in a time namespace whose monotonic
// clock passes 2^31 ms (24.8 days up) while they run, every request is served, and a silent client
// whose deadline falls past the crossing is cut off, on a 32-bit ABI too.
TEST(KeeperClock, ServesAcrossTheMonotonicClocksTwoToTheThirtyOneMilliseconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The namespace's clock starts about 1 s short of 2^31 ms (2,147,483.648 s), and the requests
    // go on for 6 s; the silent client connects at once, its deadline 2 s on.
    const double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    const auto offset = static_cast<long long>(2147482.648 - up + 0.5);
    ASSERT_GT(offset, 0) << "this machine has been up longer than 24 days";
    const std::string build = fs::path(tool_path()).parent_path().string();
    const std::string velkorn = tool_path();
    std::string script = "ip link set lo up; " + build + "/velkornd >/dev/null 2>&1 & k=$!; ";
    script += "for i in $(seq 300); do grep -q ' @velkornd' /proc/net/unix && break; sleep 0.01; done; ";
    script += std::string(KEEPER_PEER) + " silent >silent.out 2>&1 & s=$!; ";
    script += "export LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY) + "; ok=0; bad=0; end=$((SECONDS + 6)); ";
    script += "for i in $(seq 200); do if " + velkorn + " -A -t 1.2.3.4/80 -R 5.6.7.8/800 && " + velkorn +
              " -D -t 1.2.3.4/80; then ok=$((ok + 1)); else bad=$((bad + 1)); fi; ";
    script += "[ $SECONDS -ge $end ] && break; sleep 0.05; done; ";
    script += "unset LD_PRELOAD; wait $s; kill $k; wait $k; echo \"$ok served, $bad failed\"; cat silent.out";
    char dir[] = "/tmp/velkorn-clock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int status = -1;
    const std::string said =
        capture("cd " + std::string(dir) + " && unshare -rn -T --monotonic " + std::to_string(offset) +
                    " --fork bash -c " + ::quoted(script) + " 2>/dev/null",
                &status);
    fs::remove_all(dir);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> lines = lines_of(said);
    ASSERT_EQ(lines.size(), 2U) << said;
    EXPECT_NE(lines[0].find(" served, 0 failed"), std::string::npos) << said;
    EXPECT_NE(lines[0].rfind("0 served", 0), 0U) << said;
    EXPECT_EQ(lines[1], "cut") << "the silent client's deadline, past the crossing, was never seen to pass";
}

} // namespace
