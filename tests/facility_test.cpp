// SPDX-License-Identifier: GPL-2.0-or-later
// The real binary against the emulated facility: requests, listings, refusals and faults.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the tool with a library preloaded that answers for the kernel's forwarding table and keeps
// that table in a state directory. The Facility fixture makes a fresh directory for each test,
// passes it on through the environment, and reads back the journal in which the library records
// loads and requests. Since each run is a process of its own, the files in that directory are all
// that connects one run with the next. The tests cover ordinary use, refusals, injected faults,
// planted files, crash order, strict settings and concurrent runs.
std::string read_text(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A wrapper such as valgrind loads the library too; only the tool's loads count.
bool is_tool_load(const std::string &line)
{
    // The suffix " program=velkorn" is 16 characters long; the size check comes first because
    // compare throws when its start lies beyond the end of the string.
    return line.size() > 16 && line.compare(line.size() - 16, 16, " program=velkorn") == 0;
}

// Owns one state directory for each test and a reading position in its journal. Tests that need
// other settings build their own run_options but still work inside state.
class Facility : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp makes the directory with mode 0700 for the caller, which the library's check of
        // its state directory accepts.
        char pattern[] = "/tmp/velkorn-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        state = pattern;
    }
    void TearDown() override { fs::remove_all(state); }

    // Runs the tool with the facility preloaded and the given settings.
    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &settings = {},
                   const std::string &stdout_path = "")
    {
        run_options options;
        // The journal lies in the state directory, so it vanishes with it. Settings for a single
        // run are appended and last for that run only.
        options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=" + state.string(),
                       "DRAVELUNE_JOURNAL=" + (state / "journal").string()};
        options.env.insert(options.env.end(), settings.begin(), settings.end());
        options.stdout_path = stdout_path;
        return run_tool(args, options);
    }

    // The journal lines since the last call, after checking that the library was loaded in each run.
    std::vector<std::string> journal(int runs = 1)
    {
        // The file is read whole each time and seen marks how many lines earlier calls consumed. A
        // first -L writes a load, an open and a close line, so seen becomes 3 and the next call
        // starts at the fourth line.
        std::vector<std::string> lines = lines_of(read_text(state / "journal"));
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        seen = lines.size();
        int loads = 0;
        std::vector<std::string> requests;
        for (const auto &line : fresh) {
            // Load lines are counted and left out of the result. Loads by a wrapper add nothing to
            // the count, so the same expectation holds with and without one.
            if (line.rfind("load ", 0) == 0)
                loads += is_tool_load(line);
            else
                requests.push_back(line);
        }
        EXPECT_EQ(loads, runs) << "the facility was not loaded in every run";
        return requests;
    }

    fs::path state;
    // Journal lines already handed out; a test that calls journal() has to account for all runs
    // since the previous call.
    std::size_t seen = 0;
};

// Every successful listing starts with this, even for an empty table.
const std::string header = "proto local                 remote\n\n";

// One run with everything it must produce; journal holds the requests without the load lines.
struct step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> journal;
};

// The journal of each -L step also shows that the listing never creates the socket.
TEST_F(Facility, AddsListsDeletesAndClears)
{
    // The steps share one table and must stay in this order, as each listing shows the effect of
    // those before it. Entries are listed in the order they were added, and removing the middle
    // one leaves the others in place. The second add gives its options in another order to the
    // same effect, and clearing an already empty table succeeds.
    const step steps[] = {
        {{"-L"}, 0, header, {"open result=0", "close result=0"}},
        {{"-A", "-t", "192.168.1.1/80", "-R", "10.0.0.2/800"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1601 len=20 data=060000000101a8c00200000a5000200300000000 result=0"}},
        {{"-R", "5.6.7.8/5353", "-u", "0.0.0.0/53", "-A"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1601 len=20 data=1100000000000000080706053500e91400000000 result=0"}},
        {{"-A", "-t", "192.168.1.1/81", "-R", "10.0.0.3/900"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1601 len=20 data=060000000101a8c00300000a5100840300000000 result=0"}},
        {{"-L"},
         0,
         header + "tcp   192.168.1.1/80        10.0.0.2/800\n\n" + "udp   0.0.0.0/53            5.6.7.8/5353\n\n" +
             "tcp   192.168.1.1/81        10.0.0.3/900\n\n",
         {"open result=0", "close result=0"}},
        {{"-D", "-u", "0.0.0.0/53"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1602 len=20 data=1100000000000000000000003500000000000000 result=0"}},
        {{"-L"},
         0,
         header + "tcp   192.168.1.1/80        10.0.0.2/800\n\n" + "tcp   192.168.1.1/81        10.0.0.3/900\n\n",
         {"open result=0", "close result=0"}},
        {{"-D", "-t", "192.168.1.1/81"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1602 len=20 data=060000000101a8c0000000005100000000000000 result=0"}},
        {{"-L"}, 0, header + "tcp   192.168.1.1/80        10.0.0.2/800\n\n", {"open result=0", "close result=0"}},
        {{"-D", "-t", "192.168.1.1/80"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1602 len=20 data=060000000101a8c0000000005000000000000000 result=0"}},
        {{"-L"}, 0, header, {"open result=0", "close result=0"}},
        {{"-A", "-u", "0.0.0.0/53", "-R", "5.6.7.8/5353"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1601 len=20 data=1100000000000000080706053500e91400000000 result=0"}},
        {{"-C"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1603 len=20 data=ffff000000000000000000000000000000000000 result=0"}},
        {{"-L"}, 0, header, {"open result=0", "close result=0"}},
        {{"-C"},
         0,
         "",
         {"socket result=0", "setsockopt opt=1603 len=20 data=ffff000000000000000000000000000000000000 result=0"}},
    };
    for (const auto &s : steps) {
        const run_result r = run(s.args);
        EXPECT_EQ(r.status, s.status) << s.args.front();
        EXPECT_EQ(r.out, s.out) << s.args.front();
        EXPECT_EQ(r.err, "") << s.args.front();
        // Called after each run, so that its default of one load matches and the next step sees
        // only its own lines.
        EXPECT_EQ(journal(), s.journal) << s.args.front();
    }
}

// One run that meets a table with a single entry. The settings apply to this run alone, not to the
// preparation before it or the listing after it.
struct refusal_case {
    const char *what;
    std::vector<std::string> settings;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST_F(Facility, ReportsRefusalsAndFailures)
{
    const std::vector<std::string> add = {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"};
    // Differs from add only in the protocol, so it is a new entry and not a duplicate.
    const std::vector<std::string> add_other = {"-A", "-u", "1.2.3.4/80", "-R", "5.6.7.8/800"};
    // The listing of the one prepared entry, expected after every case whatever the case did.
    const std::string listing = header + "tcp   1.2.3.4/80            5.6.7.8/800\n\n";
    const std::string missing =
        "Could not open /proc/net/dravelune\nAre you sure you have Port Forwarding installed?\n";
    // Each case starts from a table holding tcp 1.2.3.4/80 -> 5.6.7.8/800.
    const refusal_case cases[] = {
        {"duplicate", {}, add, 255, "", "velkorn: setsockopt failed: File exists\n"},
        {"missing entry",
         {},
         {"-D", "-u", "1.2.3.4/80"},
         255,
         "",
         "velkorn: setsockopt failed: No such file or directory\n"},
        {"full table",
         {"DRAVELUNE_CAPACITY=1"},
         add_other,
         255,
         "",
         "velkorn: setsockopt failed: No space left on device\n"},
        {"socket fails",
         {"DRAVELUNE_FAIL=socket:EACCES"},
         {"-C"},
         1,
         "",
         "velkorn: socket creation failed: Permission denied\n"},
        {"unprivileged",
         {"DRAVELUNE_UNPRIVILEGED=1"},
         add_other,
         1,
         "",
         "velkorn: socket creation failed: Operation not permitted\n"},
        {"command fails",
         {"DRAVELUNE_FAIL=add:ENOMEM"},
         add_other,
         255,
         "",
         "velkorn: setsockopt failed: Cannot allocate memory\n"},
        {"no facility, add",
         {"DRAVELUNE_ABSENT=1"},
         add_other,
         255,
         "",
         "velkorn: setsockopt failed: Protocol not available\n"},
        {"no facility, clear",
         {"DRAVELUNE_ABSENT=1"},
         {"-C"},
         255,
         "",
         "velkorn: setsockopt failed: Protocol not available\n"},
        {"no facility, list", {"DRAVELUNE_ABSENT=1"}, {"-L"}, 1, missing, ""},
        {"listing cannot open", {"DRAVELUNE_FAIL=open:EACCES"}, {"-L"}, 1, missing, ""},
        {"listing fails to close", {"DRAVELUNE_FAIL=close:EIO"}, {"-L"}, 255, listing, ""},
        {"listing fails to read",
         {"DRAVELUNE_FAIL=read:EIO"},
         {"-L"},
         255,
         header,
         "velkorn: read failed: Input/output error\n"},
        {"listing clean", {"DRAVELUNE_FAIL=close:EIO@2"}, {"-L"}, 0, listing, ""},
    };
    for (const auto &c : cases) {
        // Both files go: the table, so that the add below is not a duplicate, and the counters, so
        // that a fault such as close:EIO@2 counts from the start. That case asks for the second
        // close, and its single listing makes only the first, so it succeeds.
        fs::remove(state / "table");
        fs::remove(state / "counters");
        ASSERT_EQ(run(add).status, 0);
        const run_result r = run(c.args, c.settings);
        // The statuses separate the stages: 1 when the socket or the listing cannot be opened, 255
        // when a later call fails. A failed close gives 255 without any message, after the
        // complete listing was printed.
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // No refusal changes the table.
        EXPECT_EQ(run({"-L"}).out, listing) << c.what;
        // Three runs belong to each case: the add, the case itself and the listing. The lines are
        // dropped, but the call still checks that the library was loaded each time.
        journal(3);
    }
}

// A fault setting with a count, and the exit status of each of three successive runs under it.
struct nth_case {
    const char *setting;
    int statuses[3]; // of three adds in a row
};

TEST_F(Facility, FailsOnlyTheNthCallWhenAsked)
{
    // Each add is a separate process, so the second or third call can be recognised only if the
    // count is kept between runs, in the counters file.
    const nth_case cases[] = {
        {"DRAVELUNE_FAIL=add:EBUSY@1", {255, 0, 0}},
        {"DRAVELUNE_FAIL=add:EBUSY@2", {0, 255, 0}},
        {"DRAVELUNE_FAIL=add:EBUSY@3", {0, 0, 255}},
    };
    for (const auto &c : cases) {
        fs::remove(state / "table");
        // Without this the next setting would go on counting after the three adds of the previous
        // one.
        fs::remove(state / "counters");
        std::string listing = header;
        for (int i = 0; i < 3; ++i) {
            const std::string port = std::to_string(80 + i);
            const run_result r = run({"-A", "-t", "1.2.3.4/" + port, "-R", "5.6.7.8/800"}, {c.setting});
            EXPECT_EQ(r.status, c.statuses[i]) << c.setting << ", add " << i + 1;
            if (c.statuses[i] == 0)
                listing += "tcp   1.2.3.4/" + port + std::string(21 - 8 - port.size(), ' ') + " 5.6.7.8/800\n\n";
        }
        EXPECT_EQ(run({"-L"}).out, listing) << c.setting;
    }
}

// A short listing fails when it is flushed at the end, a long one while it
// is copied; either way the failure is reported once.
TEST_F(Facility, ListingThatCannotBeWrittenFails)
{
    // One entry stays in the output buffer until the end; 200 entries do not. A listed entry takes
    // 41 bytes, so 200 make 8200.
    for (const int entries : {1, 200}) {
        // Writing the table file directly saves 200 runs of the tool.
        std::ofstream table(state / "table", std::ios::binary | std::ios::trunc);
        table << "dravelune-table 1\n";
        for (int i = 0; i < entries; ++i)
            table << "tcp 1.2.3.4 " << 80 + i << " 5.6.7.8 800\n";
        table.close();
        // Confirms on a working output that the short listing is at most 4096 bytes and the long
        // one is more, so that the two sizes do exercise the two paths.
        ASSERT_EQ(run({"-L"}).out.size() > 4096, entries > 1) << entries << " entries";
        // Every write to /dev/full fails with ENOSPC.
        const run_result r = run({"-L"}, {}, "/dev/full");
        EXPECT_EQ(r.status, 255) << entries << " entries";
        EXPECT_EQ(r.err, "velkorn: write failed: No space left on device\n") << entries << " entries";
    }
}

TEST_F(Facility, DamagedTableIsNeverOverwritten)
{
    // The entry breaks off before its remote port and has no newline, as after an interrupted
    // write.
    const std::string damaged = "dravelune-table 1\ntcp 1.2.3.4 80 5.6.7.8";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the first run reads it.
    std::ofstream(state / "table", std::ios::binary) << damaged;
    const std::vector<std::string> commands[] = {
        {"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"},
        {"-D", "-t", "1.2.3.4/80"},
        {"-C"},
    };
    // Even -C has to fail, though it needs nothing from the old content: a table that cannot be
    // read is not replaced.
    for (const auto &args : commands) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 255) << args.front();
        EXPECT_EQ(r.err, "velkorn: setsockopt failed: Input/output error\n") << args.front();
    }
    EXPECT_EQ(run({"-L"}).status, 1);
    // A well-formed saved listing, so the failure of the restore below can come only from the
    // damaged table.
    std::ofstream(state / "saved") << "tcp 1.2.3.9/80 5.6.7.8/800\n";
    run_options restore;
    restore.program = VELKORN_RESTORE;
    // In a network namespace of its own, so that no choice of store reaches the host's ruleset.
    restore.prefix = {"unshare", "-rn"};
    restore.env = {"DRAVELUNE_STATE=" + state.string()};
    const run_result r = run_tool({"--emulated", (state / "saved").string()}, restore);
    EXPECT_EQ(r.status, 1) << "velkorn-restore";
    EXPECT_EQ(r.err, "velkorn-restore: the emulated table in " + state.string() +
                         ", not the kernel's netfilter\n"
                         "velkorn-restore: the table was not replaced: Input/output error\n");
    // Compared byte for byte after all the commands, the listing and the restore.
    EXPECT_EQ(read_text(state / "table"), damaged);
}

TEST_F(Facility, IsInertWithoutItsStateDirectory)
{
    run_options options;
    // A journal is named but no state directory. The library must then leave everything alone, and
    // the journal file that never appears is the sign of it. The listing fails because it reaches
    // the real system.
    options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_JOURNAL=" + (state / "journal").string()};
    const run_result r = run_tool({"-L"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(state / "journal"));
}

// The line that add_args leaves in the table file. The two constants must be changed together,
// since tests compare the file with this text.
const std::string add_args_line = "tcp 1.2.3.4 80 5.6.7.8 800\n";
const std::vector<std::string> add_args = {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"};
// The error texts shared by the tests below; each is expected together with status 255.
const char eio[] = "velkorn: setsockopt failed: Input/output error\n";
const char eacces[] = "velkorn: setsockopt failed: Permission denied\n";

// Only root can give files to another user or run a program as one, so some cases depend on this.
bool is_root()
{
    return geteuid() == 0;
}

// The account that owns a hostile file when the tests run as root.
constexpr uid_t other_user = 65534;

// How to prepare one state directory that must be refused; with symlink set, the mode applies to
// the directory behind the link.
struct hostile_directory {
    const char *what;
    mode_t mode;
    bool other_owner; // needs root
    bool symlink;
};

// As ssh refuses such a home: a directory that is not the caller's own, or that others may write.
TEST_F(Facility, RefusesAStateDirectoryOthersCouldChange)
{
    // Each row breaks one rule. The link points to a directory that would be accepted by itself
    // with mode 0700, so only the link can be the reason, and the foreign directory with 0755 is
    // writable by its owner alone.
    const hostile_directory cases[] = {
        {"world-writable and sticky, as /tmp", 01777, false, false},
        {"world-writable", 0777, false, false},
        {"group-writable", 0770, false, false},
        {"a link to a directory of the caller's", 0700, false, true},
        {"another user's", 0755, true, false},
    };
    for (const auto &c : cases) {
        // A plain user cannot give a directory away; the root directory is another user's already.
        if (c.other_owner && !is_root()) {
            // Without root, "/" stands in for another user's directory. The assertions make sure
            // that it does belong to someone else and that neither group nor others may write to
            // it, so ownership is the only ground left for the refusal.
            struct stat root {};
            ASSERT_EQ(stat("/", &root), 0);
            ASSERT_NE(root.st_uid, geteuid());
            ASSERT_EQ(root.st_mode & (S_IWGRP | S_IWOTH), 0U);
            run_options options;
            options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=/"};
            const run_result add = run_tool(add_args, options);
            EXPECT_EQ(add.status, 255) << c.what;
            EXPECT_EQ(add.err, eacces) << c.what;
            continue;
        }
        const fs::path dir = state / "hostile";
        const fs::path real_dir = state / "real";
        fs::remove_all(dir);
        // Both names are cleared in each round, as a link or a directory from the previous case
        // would make mkdir fail.
        fs::remove_all(real_dir);
        ASSERT_EQ(mkdir((c.symlink ? real_dir : dir).c_str(), 0700), 0);
        // mkdir reduces its mode by the umask, so 0777 under a umask of 022 would become 0755;
        // chmod sets the bits exactly.
        ASSERT_EQ(chmod((c.symlink ? real_dir : dir).c_str(), c.mode), 0);
        if (c.symlink)
            fs::create_directory_symlink(real_dir, dir);
        if (c.other_owner) {
            ASSERT_EQ(chown(dir.c_str(), other_user, other_user), 0);
        }
        run_options options;
        options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=" + dir.string()};
        const run_result add = run_tool(add_args, options);
        EXPECT_EQ(add.status, 255) << c.what;
        EXPECT_EQ(add.err, eacces) << c.what;
        // A listing is refused as well, not just a change.
        EXPECT_EQ(run_tool({"-L"}, options).status, 1) << c.what;
        // The refusal must come before anything is created, a lock file included. For the link,
        // the directory behind it is the one to look into.
        EXPECT_TRUE(fs::is_empty(c.symlink ? real_dir : dir)) << c.what << ": a file was made in it";
    }
}

// A build tree or a source tree may lie in a directory that only the caller may enter (mode 0700,
// as a fresh mktemp -d or root's home): a run as another user still reads the tool and the files
// that its wrapper names, as valgrind reads its suppressions.
TEST(RunAsAnotherUser, ReadsWhatLiesInAPrivateDirectory)
{
    if (!is_root())
        GTEST_SKIP() << "only root runs a program as another user";
    // Unlike a copy meant for sharing, this directory keeps the mode 0700 from mkdtemp, which is
    // the situation under test.
    char name[] = "/tmp/velkorn-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path private_dir = name;
    fs::copy_file(tool_path(), private_dir / "velkorn");
    std::ofstream(private_dir / "arguments") << "-h\n";
    run_options options;
    options.user = "nobody";
    options.program = (private_dir / "velkorn").string();
    // xargs reads "-h" from the file and appends it to the tool's command line. The run can
    // succeed only if both the program and the file named by the wrapper can be read as nobody.
    options.wrapper = {"xargs", "--arg-file=" + (private_dir / "arguments").string()};
    // The argument list is empty because the only argument comes from the file.
    const run_result r = run_tool({}, options);
    fs::remove_all(private_dir);
    EXPECT_EQ(r.status, 0);
    // Only the end of the program name is compared, since the directory in front of it is not
    // fixed here.
    EXPECT_NE(r.out.find("/velkorn\n\nUsage: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A file that is in the way before the run starts, and how the run must end.
struct planted_case {
    const char *what;
    const char *name; // the planted file in the state directory, or "journal"
    bool fifo;        // else a link to the victim
    int status;
    const char *err;
};

// A run never writes through a planted link, and never waits on a FIFO while it holds the lock.
TEST_F(Facility, PlantedLinksAndSpecialFilesAreNeitherFollowedNorWaitedOn)
{
    const std::string victim_text = "dravelune-table 1\n" + add_args_line;
    // A link or FIFO in place of the table or the lock fails the change with an input/output
    // error. In place of the journal it does not, so the add succeeds. A link called "table.new"
    // is harmless because the temporary files carry a longer name.
    const planted_case cases[] = {
        {"table as a link", "table", false, 255, eio},  {"lock as a link", "lock", false, 255, eio},
        {"journal as a link", "journal", false, 0, ""}, {"a temporary name as a link", "table.new", false, 0, ""},
        {"table as a FIFO", "table", true, 255, eio},   {"lock as a FIFO", "lock", true, 255, eio},
        {"journal as a FIFO", "journal", true, 0, ""},
    };
    const fs::path victim = state / "victim";
    for (const auto &c : cases) {
        const fs::path dir = state / "planted";
        fs::remove_all(dir);
        // A fresh directory with mode 0700 passes the check of the directory itself, so the result
        // depends on the planted file alone.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // The victim holds a valid table, so a library that followed the link could read it and go
        // on. The expected failure therefore shows that the link itself was refused. It is written
        // anew so that one case cannot affect the next.
        std::ofstream(victim, std::ios::binary) << victim_text;
        const fs::path planted = dir / c.name;
        if (c.fifo)
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
        else
            fs::create_symlink(victim, planted);
        run_options options;
        options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=" + dir.string(),
                       "DRAVELUNE_JOURNAL=" + (dir / "journal").string()};
        const run_result r = run_tool({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}, options);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(read_text(victim), victim_text) << c.what << ": the link was followed";
        // symlink_status looks at the planted name without following it, so replacing the link or
        // FIFO by a regular file would also be noticed.
        EXPECT_EQ(fs::symlink_status(planted).type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink) << c.what;
    }
}

enum class leftover_kind { file, link, directory };

// Something placed in the state directory under this name, and whether the next change must remove
// it.
struct leftover_case {
    const char *name;
    leftover_kind kind;
    bool other_owner; // needs root
    bool removed;
};

// A killed run may leave its temporary file; the next change removes it and goes on. The state
// directory is the user's to name, so every other file in it survives, whatever its name.
TEST_F(Facility, RemovesOnlyTheLeftoversOfItsOwnKilledRuns)
{
    // Only a regular file of the caller's own, called table.new. or counters.new. plus exactly 16
    // lower-case hexadecimal digits, is a leftover. The near misses differ in one point each:
    // upper case, 15 or 17 digits, the letter g, a longer or different first part, a link, a
    // directory, another owner.
    const leftover_case cases[] = {
        {"table.new.0123456789abcdef", leftover_kind::file, false, true},
        {"counters.new.fedcba9876543210", leftover_kind::file, false, true},
        {"thesis.new.tex", leftover_kind::file, false, false},
        {"photo.new.jpg", leftover_kind::file, false, false},
        {"app.new.conf", leftover_kind::file, false, false},
        {"table.new", leftover_kind::file, false, false},
        {"table.new.0123456789ABCDEF", leftover_kind::file, false, false},
        {"table.new.0123456789abcde", leftover_kind::file, false, false},
        {"table.new.0123456789abcdef0", leftover_kind::file, false, false},
        {"table.new.0123456789abcdeg", leftover_kind::file, false, false},
        {"mytable.new.0123456789abcdef", leftover_kind::file, false, false},
        {"lock.new.0123456789abcdef", leftover_kind::file, false, false},
        {"table.new.1111111111111111", leftover_kind::link, false, false},
        {"table.new.2222222222222222", leftover_kind::directory, false, false},
        {"table.new.3333333333333333", leftover_kind::file, true, false},
    };
    // The table exists before the leftovers are planted, so the change under test is an ordinary
    // second add.
    ASSERT_EQ(run(add_args).status, 0);
    const fs::path target = state / "target";
    std::ofstream(target) << "kept";
    for (const auto &c : cases) {
        if (c.other_owner && !is_root())
            continue;
        const fs::path file = state / c.name;
        if (c.kind == leftover_kind::link)
            fs::create_symlink(target, file);
        else if (c.kind == leftover_kind::directory)
            fs::create_directory(file);
        else
            std::ofstream(file) << "partial";
        if (c.other_owner) {
            ASSERT_EQ(chown(file.c_str(), other_user, other_user), 0);
        }
    }
    EXPECT_EQ(run({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}).status, 0);
    EXPECT_EQ(read_text(state / "table"), "dravelune-table 1\n" + add_args_line + "tcp 1.2.3.5 80 5.6.7.8 800\n");
    for (const auto &c : cases) {
        if (c.other_owner && !is_root())
            continue;
        // symlink_status examines the link itself, so its own survival is tested and not that of
        // its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(state / c.name)), !c.removed) << c.name;
    }
    // Removing or writing through the link would show here.
    EXPECT_EQ(read_text(target), "kept");
    // Two runs went through the fixture, and both must have loaded the library.
    journal(2);
}

// The new table is a new file renamed over the old: a hard link keeps the old text. A change that
// brings the table exactly to the file-size limit is written; one byte more fails with the table as
// it was, never with SIGXFSZ.
TEST_F(Facility, ChangesReplaceTheTableWhole)
{
    ASSERT_EQ(run(add_args).status, 0);
    const std::string before = read_text(state / "table");
    // A hard link shares the file itself and not just the name. Rewriting the table in place would
    // change the text seen through both names, while a rename leaves the old file to this one.
    fs::create_hard_link(state / "table", state / "link");
    ASSERT_EQ(run({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}).status, 0);
    EXPECT_EQ(read_text(state / "link"), before);
    EXPECT_NE(read_text(state / "table"), before);

    // A wrapper writes files of its own under the limit too (valgrind one of its command line,
    // which is as long as the paths in it): the table is made longer than those.
    const std::vector<std::string> fits = {"-A", "-t", "1.2.3.6/80", "-R", "5.6.7.8/800"};
    const std::vector<std::string> over = {"-A", "-t", "1.2.3.7/80", "-R", "5.6.7.8/800"};
    std::string table = read_text(state / "table");
    for (int i = 0; table.size() < command_line_size(over) + 4096; ++i)
        table += "tcp 10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " 80 5.6.7.8 800\n";
    std::ofstream(state / "table", std::ios::binary | std::ios::trunc) << table;
    // The exact content after the first add, so its size is the smallest limit under which that
    // add can succeed.
    const std::string full = table + "tcp 1.2.3.6 80 5.6.7.8 800\n";
    const std::size_t over_size = full.size() + std::string("tcp 1.2.3.7 80 5.6.7.8 800\n").size();

    // Children inherit the limit, so it is set on the test process around each run. Only the soft
    // limit changes, because an unprivileged process could not raise a lowered hard limit again.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = full.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const run_result at_limit = run(fits);
    // The second add needs 27 bytes more than full, and this allows 26.
    limit.rlim_cur = over_size - 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const run_result past_limit = run(over);
    // Restored before the checks, so that the test's own output is not written under the limit.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(at_limit.status, 0) << at_limit.err;
    EXPECT_EQ(past_limit.status, 255);
    EXPECT_EQ(past_limit.err, eio);
    // The first change is complete and the second left no trace, not even a shortened file.
    EXPECT_EQ(read_text(state / "table"), full);
}

// A new table that cannot be synced may be lost in a crash after its rename: the change fails.
TEST_F(Facility, ChangeWhoseNewTableCannotBeSyncedFails)
{
    ASSERT_EQ(run(add_args).status, 0);
    const std::string before = read_text(state / "table");
    run_options options;
    // The program in FAIL_CALLS starts the tool and is told which call to fail, here the one that
    // would bring the new table to disk.
    options.prefix = {FAIL_CALLS, "fsync"};
    options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=" + state.string()};
    const run_result r = run_tool({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, eio);
    EXPECT_EQ(read_text(state / "table"), before);
    // The failed change must also clean up after itself: no temporary file may remain beside the
    // old table.
    for (const auto &file : fs::directory_iterator(state))
        EXPECT_EQ(file.path().filename().string().find(".new."), std::string::npos) << file.path();
}

// The state directory holds the table: made for the caller alone, whatever the umask lets through.
TEST_F(Facility, MakesItsStateDirectoryForTheCallerAlone)
{
    const fs::path dir = state / "made";
    run_options options;
    options.env = {"LD_PRELOAD=" DRAVELUNE_LIBRARY, "DRAVELUNE_STATE=" + dir.string()};
    // With an empty umask the mode that the library asks for arrives unreduced, so a request for
    // 0777 could not pass unnoticed. The mask belongs to the whole process and is put back right
    // after the run.
    const mode_t saved = umask(0);
    const run_result r = run_tool(add_args, options);
    umask(saved);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
}

// strace shows the order: the lock before the table is read, the new file synced before its rename.
TEST_F(Facility, TracedChangeLocksBeforeReadingAndSyncsBeforeRenaming)
{
    if (tool_is_wrapped())
        GTEST_SKIP() << "traced without the wrapper";
    if (system("strace -V >/dev/null 2>&1") != 0) {
        // On a CI machine a missing strace is a failure, because a skip there would go unnoticed.
        if (getenv("CI") != nullptr)
            FAIL() << "strace is missing";
        GTEST_SKIP() << "strace is not installed";
    }
    // The table has to exist already, or the traced run would have nothing to open for reading.
    ASSERT_EQ(run(add_args).status, 0);
    const fs::path trace = state / "trace";
    run_options options;
    // Only the tool is given the library, not strace; LeakSanitizer cannot run under a tracer.
    options.env = {"DRAVELUNE_STATE=" + state.string()};
    options.wrapper = {"strace",       "-qq", "-o",
                       trace.string(), "-e",  "trace=open,openat,flock,fsync,rename,renameat,renameat2"};
    for (const std::string &setting :
         {"LD_PRELOAD=" + preload_list(DRAVELUNE_LIBRARY), std::string("ASAN_OPTIONS=detect_leaks=0")})
        options.wrapper.insert(options.wrapper.end(), {"-E", setting});
    ASSERT_EQ(run_tool({"-A", "-t", "1.2.3.5/80", "-R", "5.6.7.8/800"}, options).status, 0);
    const std::vector<std::string> calls = lines_of(read_text(trace));
    // Gives the index of the first trace line with this text, or calls.size() when there is none,
    // so indexes can be compared as points in time.
    const auto first = [&](const std::string &needle) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].find(needle) != std::string::npos)
                return i;
        }
        return calls.size();
    };
    const std::size_t lock = first("LOCK_EX)");
    // The quotes matter: "table" with its closing quote matches neither the temporary names nor a
    // full path that ends in table.
    const std::size_t read = first("\"table\", O_RDONLY");
    const std::size_t created = first("\"table.new.");
    // The end of a successful rename, whose last argument is the final name.
    const std::size_t renamed = first("\"table\") = 0");
    ASSERT_LT(renamed, calls.size()) << read_text(trace);
    EXPECT_LT(lock, read);
    ASSERT_LT(created, renamed);
    // The result stands after the last "= " of a trace line. If the line that creates the file
    // ends in "= 5", the test then looks for "fsync(5)".
    const std::string fd = calls[created].substr(calls[created].rfind("= ") + 2);
    const std::size_t synced = first("fsync(" + fd + ")");
    EXPECT_GT(synced, created);
    EXPECT_LT(synced, renamed);
    // The rename itself reaches the disk when the directory is synced after it.
    const std::size_t opened = first("\"" + state.string() + "\", O_RDONLY");
    ASSERT_LT(opened, calls.size()) << read_text(trace);
    const std::string dir_fd = calls[opened].substr(calls[opened].rfind("= ") + 2);
    // The search starts at the rename, since an earlier sync of the directory would not cover it.
    std::size_t dir_synced = renamed;
    while (dir_synced < calls.size() && calls[dir_synced].find("fsync(" + dir_fd + ")") == std::string::npos)
        ++dir_synced;
    EXPECT_LT(dir_synced, calls.size()) << "the directory is not synced after the rename\n" << read_text(trace);
}

// A setting with the status and the error text that -C must give under it. Status 1 marks the
// malformed settings.
struct setting_case {
    const char *setting;
    int status_clear;
    const char *err_clear; // after the library's own line, for a malformed setting
};

// A setting that does not parse is told at load and fails every answer, alike on both
// architectures; the strict forms are still read.
TEST_F(Facility, ReadsItsSettingsStrictly)
{
    const char einval[] = "velkorn: socket creation failed: Invalid argument\n";
    // Numbers must be plain decimals in range, for the capacity 1 to 16384, without blanks, signs
    // or trailing text; 4294967297 must not pass as 1. Names are case-sensitive, an error may be
    // given by name or by number, a count after @ starts at 1, and a comma must be followed by
    // another fault.
    const setting_case cases[] = {
        {"DRAVELUNE_CAPACITY=5abc", 1, einval},
        {"DRAVELUNE_CAPACITY=-1", 1, einval},
        {"DRAVELUNE_CAPACITY=0", 1, einval},
        {"DRAVELUNE_CAPACITY=16385", 1, einval},
        {"DRAVELUNE_CAPACITY=4294967297", 1, einval},
        {"DRAVELUNE_CAPACITY= 5", 1, einval},
        {"DRAVELUNE_FAIL=clear:eio", 1, einval},
        {"DRAVELUNE_FAIL=CLEAR:EIO", 1, einval},
        {"DRAVELUNE_FAIL=clear:EIO:EPERM", 1, einval},
        {"DRAVELUNE_FAIL=clear:EIO@-1", 1, einval},
        {"DRAVELUNE_FAIL=clear:EIO@0", 1, einval},
        {"DRAVELUNE_FAIL=clear:EIO,", 1, einval},
        {"DRAVELUNE_FAIL=clear:0", 1, einval},
        {"DRAVELUNE_ABSENT=yes", 1, einval},
        {"DRAVELUNE_FAIL=clear:EIO", 255, "velkorn: setsockopt failed: Input/output error\n"},
        {"DRAVELUNE_FAIL=clear:5", 255, "velkorn: setsockopt failed: Input/output error\n"},
        {"DRAVELUNE_FAIL=open:EIO,clear:ENOSPC@1", 255, "velkorn: setsockopt failed: No space left on device\n"},
        {"DRAVELUNE_CAPACITY=16384", 0, ""},
        {"DRAVELUNE_ABSENT=0", 0, ""},
    };
    for (const auto &c : cases) {
        // A fault with @1 must meet the first clear of its own case, so earlier counts are
        // dropped.
        fs::remove(state / "counters");
        const run_result clear = run({"-C"}, {c.setting});
        const bool malformed = c.status_clear == 1;
        // The library's line comes before the tool's own message, as it is written while the
        // library loads. Well-formed settings produce no such line.
        const std::string told = malformed ? std::string("libdravelune-emu.so: malformed setting ") + c.setting +
                                                 ": every request fails with EINVAL\n"
                                           : "";
        EXPECT_EQ(clear.status, c.status_clear) << c.setting;
        EXPECT_EQ(clear.err, told + c.err_clear) << c.setting;
        if (malformed) {
            // A listing makes no socket call, so it is tried separately: it must fail too, with
            // only the library's line on standard error.
            const run_result list = run({"-L"}, {c.setting});
            EXPECT_EQ(list.status, 1) << c.setting;
            EXPECT_EQ(list.err, told) << c.setting;
        }
    }
    // An Nth-time fault is counted in the state directory: without one it is malformed. The netfilter
    // facility answers without a state directory, in a network namespace of the test's own.
    run_options options;
    // Only the tool is given the library: unshare would tell the setting too.
    options.prefix = {"unshare", "-rn", "env", "LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY)};
    options.env = {"DRAVELUNE_FAIL=clear:EIO@1"};
    const run_result r = run_tool({"-C"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("libdravelune-nft.so: malformed setting DRAVELUNE_FAIL=clear:EIO@1: every request "
                                 "fails with EINVAL\n") +
                         einval);
}

// Symbol names of a binary's dynamic table, without versions: those it
// imports, or those it defines and exports.
std::set<std::string> dynamic_symbols(const std::string &file, bool imported)
{
    std::set<std::string> names;
    for (const std::string &text : lines_of(capture("readelf --dyn-syms -W " + file))) {
        std::istringstream line(text);
        std::string num, value, size, type, bind, visibility, index, name;
        // A symbol row has eight columns, the first a number with a colon. Shorter lines and other
        // text drop out here; the heading "Num:" passes but falls at the type check below.
        if (!(line >> num >> value >> size >> type >> bind >> visibility >> index >> name) || num.back() != ':')
            continue;
        // An index of UND marks a symbol that the file uses but does not define. The comparison
        // keeps those when imported is true and the defined ones otherwise.
        if (type != "FUNC" || bind == "LOCAL" || (index == "UND") != imported)
            continue;
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

TEST(FacilityLibrary, CoversEveryKernelBoundaryCallOfTheTool)
{
    // Calls by which a program could reach the kernel's sockets or open its table file. Only those
    // that the tool imports need an answer from the library, so a new call in the tool makes this
    // test fail until the library covers it.
    const std::set<std::string> boundary = {
        "socket",         "socketpair", "setsockopt", "__setsockopt64", "getsockopt", "__getsockopt64", "ioctl",
        "__ioctl_time64", "syscall",    "fopen",      "fopen64",        "freopen",    "freopen64",      "open",
        "open64",         "__open_2",   "__open64_2", "openat",         "openat64",   "__openat_2",     "__openat64_2",
    };
    const std::set<std::string> imports = dynamic_symbols(tool_path(), true);
    const std::set<std::string> exports = dynamic_symbols(DRAVELUNE_LIBRARY, false);
    // If readelf printed nothing, both sets would be empty and the loop below would pass without
    // checking anything.
    ASSERT_EQ(imports.count("socket"), 1U) << "cannot read the tool's imports";
    for (const auto &name : imports) {
        if (boundary.count(name) != 0) {
            EXPECT_EQ(exports.count(name), 1U) << "the tool calls " << name << ", which the library does not answer";
        }
    }
    std::set<std::string> interposed = {"socket", "setsockopt", "fopen", "fopen64"};
    if (sizeof(void *) == 4)
        interposed.insert("__setsockopt64");
    // Equality, not inclusion: any further exported name could replace a function of the same name
    // in every program that loads the library.
    EXPECT_EQ(exports, interposed);
}

// Concurrent runs of both architectures, where both are built, lose no entry.
TEST_F(Facility, ConcurrentAddsLoseNothing)
{
    struct build {
        std::string tool;
        std::string library;
    };
    // Each entry pairs a tool with the library of its own architecture, since a process cannot
    // preload a library built for another one.
    std::vector<build> builds = {{tool_path(), preload_list(DRAVELUNE_LIBRARY)}};
    const fs::path peer = VELKORN_PEER_DIR;
    if (fs::exists(peer / "velkorn") && fs::exists(peer / "libdravelune-emu.so"))
        builds.push_back({(peer / "velkorn").string(), (peer / "libdravelune-emu.so").string()});
    else if (const char *required = getenv("VELKORN_REQUIRE_PEER"); required != nullptr && *required == '1')
        FAIL() << "the other architecture's build is missing: " << peer;

    constexpr int processes = 96;
    const auto local_address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    const std::string state_env = "DRAVELUNE_STATE=" + state.string();
    const std::string journal_env = "DRAVELUNE_JOURNAL=" + (state / "journal").string();
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        // With two builds, even numbers run this one and odd numbers the other, so both compete
        // for the same lock and table.
        const build &b = builds[static_cast<std::size_t>(i) % builds.size()];
        const std::string preload = "LD_PRELOAD=" + b.library;
        // execve replaces the whole environment, so sanitizer options have to be handed on
        // explicitly. All strings are built before the fork, which leaves the child nothing to do
        // but fill two arrays and call execve.
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string asan_env = std::string("ASAN_OPTIONS=") + (asan == nullptr ? "" : asan);
        const std::string local = local_address(i) + "/80";
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            char *const argv[] = {const_cast<char *>(b.tool.c_str()),
                                  const_cast<char *>("-A"),
                                  const_cast<char *>("-t"),
                                  const_cast<char *>(local.c_str()),
                                  const_cast<char *>("-R"),
                                  const_cast<char *>("10.2.0.1/8080"),
                                  nullptr};
            char *const envp[] = {const_cast<char *>(preload.c_str()), const_cast<char *>(state_env.c_str()),
                                  const_cast<char *>(journal_env.c_str()), const_cast<char *>(asan_env.c_str()),
                                  nullptr};
            execve(argv[0], argv, envp);
            // Reached only when execve fails; the status makes the parent count a failure. _exit
            // skips exit handlers and buffered output inherited from the test process.
            _exit(127);
        }
        children.push_back(pid);
    }
    int failures = 0;
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Counts a child ended by a signal as well as one with a nonzero status.
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures, 0);

    const std::vector<std::string> lines = lines_of(read_text(state / "table"));
    ASSERT_FALSE(lines.empty());
    // The first line is the file's heading and not an entry.
    const std::set<std::string> entries(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines.size() - 1, static_cast<std::size_t>(processes));
    // The two counts catch different errors: a lost entry lowers both, while an entry written
    // twice in place of another lowers only the number of distinct ones.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        const std::string entry = "tcp " + local_address(i) + " 80 10.2.0.1 8080";
        EXPECT_EQ(entries.count(entry), 1U) << entry;
    }
    const std::string journal_text = read_text(state / "journal");
    std::size_t loads = 0;
    for (const auto &line : lines_of(journal_text))
        loads += line.rfind("load ", 0) == 0 && is_tool_load(line);
    // Each process must have left its load record intact, so lines that overwrote each other or
    // ran together would show here.
    EXPECT_EQ(loads, static_cast<std::size_t>(processes));
    if (builds.size() == 2) {
        EXPECT_NE(journal_text.find("arch=i386"), std::string::npos);
        EXPECT_NE(journal_text.find("arch=x86_64"), std::string::npos);
    }
}

// The journal keeps one line a record whatever the program is called: control bytes come out escaped.
TEST_F(Facility, JournalEscapesControlBytesOfTheProgramName)
{
    ASSERT_FALSE(tool_is_wrapped()) << "a wrapper chooses argument 0";
    run_options options;
    // The name holds a newline, an escape byte and a backslash.
    options.argv0 = std::string("vel\nkorn\x1b[2J\\");
    options.env = {"LD_PRELOAD=" + preload_list(DRAVELUNE_LIBRARY), "DRAVELUNE_STATE=" + state.string(),
                   "DRAVELUNE_JOURNAL=" + (state / "journal").string()};
    (void)run_tool({"-L"}, options);
    const std::vector<std::string> lines = lines_of(read_text(state / "journal"));
    ASSERT_FALSE(lines.empty());
    // The backslash is escaped too, so that text in a name which looks like an escape cannot be
    // confused with a real one.
    const std::string want = " program=vel\\x0akorn\\x1b[2J\\x5c";
    // Compares the end of the line. The min keeps the start from falling below zero, where substr
    // would throw, if the line is shorter than expected.
    EXPECT_EQ(lines.front().substr(lines.front().size() - std::min(want.size(), lines.front().size())), want)
        << lines.front();
    // The load, open and close records. A raw newline in the name would have made a fourth line.
    EXPECT_EQ(lines.size(), 3U);
}

} // namespace
