// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the kernel's side made at will: a lay the kernel refuses, a table that comes between a
// read and a commit, and what the store and the keeper must make of them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

class KernelFaults : public NetfilterNamespace {
protected:
    void TearDown() override
    {
        NetfilterNamespace::TearDown();
        for (const std::string &file : files)
            std::filesystem::remove(file);
    }

    // A saved table of this many TCP entries, in a temporary file.
    std::string saved_table(int entries)
    {
        const std::string file =
            ::testing::TempDir() + "velkorn-faults-" + std::to_string(getpid()) + "-" + std::to_string(files.size());
        files.push_back(file);
        std::ofstream out(file);
        out << save_header;
        for (int i = 0; i < entries; ++i)
            out << "tcp 10.2." << i / 250 << '.' << i % 250 + 1 << "/1000 10.1.1.1/81\n";
        return file;
    }

    std::vector<std::string> files;
};

// A keeper whose send buffer is too small for its boot file's one transaction: the lay is refused,
// so the start fails with the cause, and no table is left behind.
TEST_F(KernelFaults, KeeperWhoseLayIsRefusedExitsWithTheCauseAndLeavesNoTable)
{
    const std::string file = saved_table(3000);
    EXPECT_FALSE(start_keeper({"--forwards", file},
                              {"env", "LD_PRELOAD=" + preload_list(SMALL_SEND_BUFFER), "SMALL_SEND_BUFFER=32768"}))
        << keeper_log();
    EXPECT_EQ(ended_status, 1) << keeper_log();
    EXPECT_NE(keeper_log().find("velkornd: cannot lay the forwards: Message too long\n"), std::string::npos)
        << keeper_log();
    EXPECT_EQ(keeper_log().find("laid "), std::string::npos) << keeper_log();
    EXPECT_EQ(shell("nft list tables"), "");
}

// A table of our name that another program creates between the read that found none and the batch
// that creates ours: the creation is refused, not merged into it, and the table read again is
// foreign. It is left as it came, and the request answered as on any foreign table.
TEST_F(KernelFaults, TableThatComesBeforeTheCreationIsLeftAsItCameAndRefusedBusy)
{
    const std::string foreign = "table ip dravelune {\n\tcomment \"firewall\"\n}\n";
    const std::vector<std::string> comes_first = {
        "env", "LD_PRELOAD=" + preload_list(std::string(TABLE_COMES_FIRST) + ":" + DRAVELUNE_NFT_LIBRARY)};
    const std::string busy = "Device or resource busy\n";

    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(), comes_first.begin(), comes_first.end());
    const run_result added = run_tool({"-A", "-t", "10.9.9.9/5000", "-R", "10.1.1.1/6000"}, options);
    EXPECT_EQ(added.status, 255) << added.err;
    EXPECT_EQ(added.err, "velkorn: setsockopt failed: " + busy);
    EXPECT_EQ(shell("nft list table ip dravelune"), foreign);

    ASSERT_EQ(shell("nft delete table ip dravelune && nft list tables"), "");
    const run_result restored = run_program("velkorn-restore", {saved_table(3)}, "", comes_first);
    EXPECT_EQ(restored.status, 1) << restored.err;
    EXPECT_EQ(restored.err, "velkorn-restore: the table was not replaced: " + busy);
    EXPECT_EQ(shell("nft list table ip dravelune"), foreign);
}

// Another program's commit that lands between the store's read of a shared table and the commit of
// a batch checked against the generation it read: the kernel refuses the batch as too late, and the
// store reads again and commits. An add and a delete that lay a dormant table again, and a restore,
// each answer 0 and leave the table as they said.
TEST_F(KernelFaults, ChangeOvertakenByAnotherCommitIsReadAgainAndCommits)
{
    const std::string overtaking = "COMES_FIRST_TABLE=bystander";
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(),
                          {"env", overtaking,
                           "LD_PRELOAD=" + preload_list(std::string(TABLE_COMES_FIRST) + ":" + DRAVELUNE_NFT_LIBRARY)});
    // Whether the other program's table came, which it did only before a checked batch; removed
    // for the next step's.
    const auto overtaken = [&] {
        return shell("nft list table ip bystander >/dev/null && nft delete table ip bystander && echo yes") == "yes\n";
    };
    const std::string dormant = "nft add table ip dravelune '{ flags dormant; }'";
    ASSERT_EQ(run_program("velkorn-restore", {saved_table(2)}).status, 0);

    shell(dormant);
    const run_result added = run_tool({"-A", "-t", "10.9.9.9/5000", "-R", "10.1.1.1/6000"}, options);
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(overtaken()) << "no commit came before the add's";
    EXPECT_EQ(listing(), listing_header + line("tcp", "10.2.0.1/1000", "10.1.1.1/81", 0) +
                             line("tcp", "10.2.0.2/1000", "10.1.1.1/81", 0) +
                             line("tcp", "10.9.9.9/5000", "10.1.1.1/6000", 0) + forwarding_off + not_local);

    shell(dormant);
    const run_result deleted = run_tool({"-D", "-t", "10.2.0.1/1000"}, options);
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(overtaken()) << "no commit came before the delete's";
    EXPECT_EQ(listing(), listing_header + line("tcp", "10.2.0.2/1000", "10.1.1.1/81", 0) +
                             line("tcp", "10.9.9.9/5000", "10.1.1.1/6000", 0) + forwarding_off + not_local);

    const run_result restored = run_program("velkorn-restore", {saved_table(3)}, "",
                                            {"env", overtaking, "LD_PRELOAD=" + preload_list(TABLE_COMES_FIRST)});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(overtaken()) << "no commit came before the restore's";
    EXPECT_EQ(listing(), listing_header + line("tcp", "10.2.0.1/1000", "10.1.1.1/81", 0) +
                             line("tcp", "10.2.0.2/1000", "10.1.1.1/81", 0) +
                             line("tcp", "10.2.0.3/1000", "10.1.1.1/81", 0) + forwarding_off + not_local);
}

// A keeper's read of an answer that an interruption cut: the rest of that answer is read away, so
// that each later request reads its own answer and the table stays as their answers say.
TEST_F(KernelFaults, AnswerCutByAnInterruptionIsReadAwayBeforeTheKeepersNextRequest)
{
    const std::string armed = ::testing::TempDir() + "velkorn-cut-" + std::to_string(getpid());
    files.push_back(armed);
    ASSERT_TRUE(start_keeper({}, {"env", "LD_PRELOAD=" + preload_list(NETLINK_INTERRUPT), "NETLINK_INTERRUPT=cut",
                                  "NETLINK_INTERRUPT_ARMED=" + armed}))
        << keeper_log();
    ASSERT_EQ(run({"-A", "-t", "10.9.9.1/5000", "-R", "10.1.1.1/6000"}).status, 0);
    std::ofstream{armed};
    const run_result cut = run({"-A", "-t", "10.9.9.2/5000", "-R", "10.1.1.1/6000"});
    EXPECT_FALSE(std::filesystem::exists(armed)) << "no read was cut";
    std::string expected = listing_header + line("tcp", "10.9.9.1/5000", "10.1.1.1/6000", 0);
    if (cut.status == 0)
        expected += line("tcp", "10.9.9.2/5000", "10.1.1.1/6000", 0);
    else
        EXPECT_EQ(cut.err, "velkorn: setsockopt failed: Interrupted system call\n");
    for (const char *local : {"10.9.9.3/5000", "10.9.9.4/5000"}) {
        const run_result added = run({"-A", "-t", local, "-R", "10.1.1.1/6000"});
        EXPECT_EQ(added.status, 0) << local << ": " << added.err;
        expected += line("tcp", local, "10.1.1.1/6000", 0);
    }
    EXPECT_EQ(listing(), expected + forwarding_line + not_local);
}

// An element dump that the kernel flags as interrupted by a commit, or a read whose sets disagree
// though no generation moved, is read again, whole: a save and a listing through one say what they
// say without it, and a restore over one leaves the table as it does without it. A flagged read that
// lost an entry whole, its sets agreeing and no generation moved, is told by the flag alone.
class TornRead : public KernelFaults, public ::testing::WithParamInterface<const char *> {};

TEST_P(TornRead, IsReadAgainWhole)
{
    const run_result laid = run_program("velkorn-restore", {saved_table(600)});
    ASSERT_EQ(laid.status, 0) << laid.err;
    const std::string armed = ::testing::TempDir() + "velkorn-dump-" + std::to_string(getpid());
    files.push_back(armed);
    const std::vector<std::string> flagged = {"env", std::string("NETLINK_INTERRUPT=") + GetParam(),
                                              "NETLINK_INTERRUPT_ARMED=" + armed, "NETLINK_INTERRUPT_LOST=10.2.0.7"};

    const run_result saved = run_program("velkorn-save", {});
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::vector<std::string> preloaded = flagged;
    preloaded.push_back("LD_PRELOAD=" + preload_list(NETLINK_INTERRUPT));
    std::ofstream{armed};
    const run_result saved_flagged = run_program("velkorn-save", {}, "", preloaded);
    EXPECT_FALSE(std::filesystem::exists(armed)) << "no element dump was touched";
    EXPECT_EQ(saved_flagged.status, 0) << saved_flagged.err;
    EXPECT_EQ(saved_flagged.out, saved.out);

    const std::string listed = listing();
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(), flagged.begin(), flagged.end());
    options.prefix.push_back("LD_PRELOAD=" +
                             preload_list(std::string(NETLINK_INTERRUPT) + ":" + DRAVELUNE_NFT_LIBRARY));
    std::ofstream{armed};
    const run_result listed_flagged = run_tool({"-L"}, options);
    EXPECT_FALSE(std::filesystem::exists(armed)) << "no element dump was touched";
    EXPECT_EQ(listed_flagged.status, 0) << listed_flagged.err;
    EXPECT_EQ(listed_flagged.out, listed);

    // A restore lays its difference only from a read believed: the elements that a torn read
    // missed are not taken as missing, to be laid again (which the kernel refuses: they are there)
    // or kept by the entries that go.
    const std::string half = saved_table(300);
    ASSERT_EQ(run_program("velkorn-restore", {half}).status, 0);
    const std::string listed_half = listing();
    ASSERT_EQ(run_program("velkorn-restore", {saved_table(600)}).status, 0);
    std::ofstream{armed};
    const run_result restored_flagged = run_program("velkorn-restore", {half}, "", preloaded);
    EXPECT_FALSE(std::filesystem::exists(armed)) << "no element dump was touched";
    EXPECT_EQ(restored_flagged.status, 0) << restored_flagged.err;
    EXPECT_EQ(listing(), listed_half);
}

INSTANTIATE_TEST_SUITE_P(Netfilter, TornRead, ::testing::Values("dump", "torn", "lost"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             const std::string how = info.param;
                             return how == "dump"   ? "FlaggedByTheKernel"
                                    : how == "torn" ? "WithSetsThatDisagree"
                                                    : "FlaggedWithAnEntryLostAndSetsThatAgree";
                         });

// A conntrack dump that the kernel flags as interrupted is not taken as whole: the delete of an
// entry dumps its flows again, and drops every one.
TEST_F(KernelFaults, FlowDumpFlaggedInterruptedIsReadAgainAndEveryFlowDropped)
{
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "127.0.0.1/6000"}).status, 0);
    // Each datagram from a socket of its own: a flow each, but for a source port used again.
    shell("for i in $(seq 20); do echo x >/dev/udp/10.9.9.9/5000; done");
    const std::string flows = "conntrack -L -p udp --orig-port-dst 5000 2>/dev/null | wc -l";
    ASSERT_GE(std::stoi(shell(flows)), 10);
    const std::string armed = ::testing::TempDir() + "velkorn-flows-" + std::to_string(getpid());
    files.push_back(armed);
    std::ofstream{armed};
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(),
                          {"env", "NETLINK_INTERRUPT=flows", "NETLINK_INTERRUPT_ARMED=" + armed,
                           "LD_PRELOAD=" + preload_list(std::string(NETLINK_INTERRUPT) + ":" + DRAVELUNE_NFT_LIBRARY)});
    const run_result deleted = run_tool({"-D", "-u", "10.9.9.9/5000"}, options);
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_FALSE(std::filesystem::exists(armed)) << "no flow dump was flagged";
    EXPECT_EQ(shell(flows), "0\n");
}

// A message of a large restore that the kernel refuses: the restore answers the kernel's own errno,
// however much of the message its ack would echo, and the table stays as it was.
TEST_F(KernelFaults, LargeMessageRefusedAnswersTheKernelsErrno)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/81"}).status, 0);
    const std::string before = listing();
    const run_result refused =
        run_program("velkorn-restore", {saved_table(3000)}, "",
                    {"env", "LD_PRELOAD=" + preload_list(REFUSE_LARGE_MESSAGE), "REFUSE_LARGE_MESSAGE=32768"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "velkorn-restore: the table was not replaced: Invalid argument\n");
    EXPECT_EQ(listing(), before);
}

} // namespace
