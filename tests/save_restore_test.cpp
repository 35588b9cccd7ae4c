// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn-save and velkorn-restore against both facilities: round trips, refusals, hosts and races with velkorn -A.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

// What velkorn-save writes of an empty table: the format's version and where the format is told.
const std::string empty_save = "# velkorn-save 1\n# One forward a line: tcp or udp, the local and the remote "
                               "endpoint; see velkorn-forwards(5).\n";
using steady = std::chrono::steady_clock;

// A netfilter test runs its body again in a fresh user and network namespace of its own.
const char namespace_variable[] = "VELKORN_TEST_NAMESPACE";

bool in_namespace()
{
    return getenv(namespace_variable) != nullptr;
}

std::string current_test()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test inside `unshare -rn` with the phase given; true when it passed there.
bool passes_in_namespace(const std::string &phase)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("env ") + namespace_variable + "=" + phase + " unshare -rn '" + self +
                                "' --gtest_filter='" + current_test() + "' 2>&1";
    int status = 0;
    const std::string out = capture(command, &status);
    // The filter must have matched exactly this test, so that nothing passes by running nothing.
    const bool passed = status == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!passed)
        ADD_FAILURE() << "in the namespace (" << phase << "):\n" << out;
    return passed;
}

void write_text(const fs::path &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary) << text;
}

struct build {
    fs::path dir;
    bool netfilter;

    std::string library() const { return (dir / (netfilter ? "libdravelune-nft.so" : "libdravelune-emu.so")).string(); }
};

bool peer_built(bool netfilter)
{
    const fs::path peer = VELKORN_PEER_DIR;
    return fs::exists(peer / "velkorn-restore") && fs::exists(peer / "velkorn-save") &&
           (!netfilter || fs::exists(peer / "dravelune-nft-store.so"));
}

// The tool and the two programs of one build against one facility.
struct table_host {
    build b;
    fs::path state; // the file store's directory; unused by netfilter

    std::vector<std::string> store_env(const std::vector<std::string> &settings = {}) const
    {
        std::vector<std::string> env;
        if (!b.netfilter)
            env.push_back("DRAVELUNE_STATE=" + state.string());
        env.insert(env.end(), settings.begin(), settings.end());
        return env;
    }

    run_result velkorn(const std::vector<std::string> &args) const
    {
        run_options options;
        options.env = store_env();
        options.env.push_back("LD_PRELOAD=" + b.library());
        return run_tool(args, options);
    }

    // The file store is the emulated table: asked for by name, and said on standard error, where the
    // line is checked and taken off.
    std::vector<std::string> tool_args(std::vector<std::string> args) const
    {
        if (!b.netfilter)
            args.insert(args.begin(), "--emulated");
        return args;
    }
    run_result said(run_result r, const std::string &program) const
    {
        if (b.netfilter)
            return r;
        const std::string notice =
            program + ": the emulated table in " + state.string() + ", not the kernel's netfilter\n";
        EXPECT_EQ(r.err.substr(0, notice.size()), notice);
        if (r.err.rfind(notice, 0) == 0)
            r.err.erase(0, notice.size());
        return r;
    }

    run_result save(const std::vector<std::string> &args = {}, const std::vector<std::string> &settings = {},
                    const std::vector<std::string> &prefix = {}) const
    {
        run_options options;
        options.prefix = prefix;
        options.program = (b.dir / "velkorn-save").string();
        options.env = store_env(settings);
        return said(run_tool(tool_args(args), options), "velkorn-save");
    }

    // Restores FILE, or standard input from FILE when as_stdin names how ("" for no argument, or "-").
    run_result restore(const fs::path &file, const std::vector<std::string> &settings = {},
                       const char *as_stdin = nullptr, const std::vector<std::string> &prefix = {}) const
    {
        run_options options;
        options.prefix = prefix;
        options.program = (b.dir / "velkorn-restore").string();
        options.env = store_env(settings);
        std::vector<std::string> args;
        if (as_stdin == nullptr) {
            args.push_back(file.string());
        } else {
            options.stdin_path = file.string();
            if (*as_stdin != '\0')
                args.emplace_back(as_stdin);
        }
        return said(run_tool(tool_args(args), options), "velkorn-restore");
    }
};

class SaveRestore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velkorn-save-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        host = {{fs::path(tool_path()).parent_path(), GetParam()}, dir / "state"};
    }
    void TearDown() override { fs::remove_all(dir); }

    // Outside the namespace a netfilter test only runs itself inside one: true when the body is done.
    bool delegated()
    {
        if (!GetParam() || in_namespace())
            return false;
        (void)passes_in_namespace("1");
        return true;
    }

    fs::path dir;
    table_host host;
};

std::string facility_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "Netfilter" : "File";
}

const std::vector<std::vector<std::string>> sample_adds = {
    {"-A", "-t", "192.168.1.1/80", "-R", "10.0.0.2/800"},
    {"-A", "-u", "0.0.0.0/53", "-R", "10.0.0.53/5353"},
    {"-A", "-t", "255.255.255.255/60999", "-R", "1.0.0.0/1"},
    {"-A", "-u", "192.168.1.1/80", "-R", "10.0.0.3/80"},
};

// save, clear, restore, save: the same bytes and the same listing, restored by this build or the other one.
TEST_P(SaveRestore, RoundTripIsTheIdentity)
{
    if (delegated())
        return;
    std::vector<table_host> restorers = {host};
    // A wrapper such as valgrind runs only this architecture's binaries; the plain run covers the other.
    const bool peer_wanted = !tool_is_wrapped();
    if (peer_wanted && peer_built(GetParam()))
        restorers.push_back({{VELKORN_PEER_DIR, GetParam()}, host.state});
    else if (peer_wanted && VELKORN_PEER_REQUIRED)
        FAIL() << "the other architecture's build is missing: " << VELKORN_PEER_DIR;

    for (const auto &args : sample_adds)
        ASSERT_EQ(host.velkorn(args).status, 0);
    const run_result listing = host.velkorn({"-L"});
    const run_result saved = host.save();
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.err, "");
    ASSERT_EQ(saved.out.substr(0, empty_save.size()), empty_save);
    ASSERT_EQ(lines_of(saved.out).size(), 2 + sample_adds.size()) << saved.out;
    write_text(dir / "forwards", saved.out);

    for (const table_host &restorer : restorers) {
        const std::string which = restorer.b.dir.string();
        ASSERT_EQ(host.velkorn({"-C"}).status, 0);
        // A restore also removes what the file does not name, and gives an entry the file's remote.
        ASSERT_EQ(host.velkorn({"-A", "-t", "9.9.9.9/9", "-R", "8.8.8.8/8"}).status, 0);
        ASSERT_EQ(host.velkorn({"-A", "-t", "192.168.1.1/80", "-R", "8.8.8.8/8"}).status, 0);
        const run_result restored = restorer.restore(dir / "forwards");
        EXPECT_EQ(restored.status, 0) << which << ": " << restored.err;
        EXPECT_EQ(restored.err, "") << which;
        EXPECT_EQ(host.save().out, saved.out) << which;
        EXPECT_EQ(host.velkorn({"-L"}).out, listing.out) << which;
    }

    // Standard input, and an empty file, which clears the table.
    write_text(dir / "empty", "");
    EXPECT_EQ(host.restore(dir / "empty", {}, "").status, 0);
    EXPECT_EQ(host.save().out, empty_save);
    EXPECT_EQ(host.restore(dir / "forwards", {}, "-").status, 0);
    EXPECT_EQ(host.save().out, saved.out);
}

struct refusal_case {
    const char *what;
    std::string text;
    std::vector<std::string> settings;
    const char *as_stdin; // nullptr: the file is named
    std::string err;
    std::vector<std::string> prefix = {};
    std::string path = {}; // read instead of the file holding text
};

// One entry more than a table holds.
std::string overfull_table()
{
    std::string text;
    for (int i = 0; i <= 16384; ++i)
        text += "tcp 10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/80 10.4.4.4/44\n";
    return text;
}

// Every refusal leaves the table as it was and names the file, the line and the reason.
TEST_P(SaveRestore, RefusalLeavesTheTableUnchanged)
{
    if (delegated())
        return;
    for (const auto &args : sample_adds)
        ASSERT_EQ(host.velkorn(args).status, 0);
    const std::string before = host.save().out;
    const std::string listing = host.velkorn({"-L"}).out;
    const std::string forwards = (dir / "forwards").string();
    const std::string good = "tcp 1.1.1.1/1 2.2.2.2/2\nudp 1.1.1.1/1 2.2.2.2/2\n";
    const std::string prefix = "velkorn-restore: ";
    std::vector<refusal_case> cases = {
        {"bad protocol",
         good + "sctp 1.1.1.1/1 2.2.2.2/2\n",
         {},
         nullptr,
         prefix + forwards + ":3: unknown protocol 'sctp' (tcp or udp)\n"},
        {"bad endpoint on standard input",
         "# c\n\ntcp 1.1.1.1/1 2.2.2/2\n",
         {},
         "",
         prefix + "standard input:3: bad remote endpoint '2.2.2/2'\n"},
        {"too few fields, from -",
         "tcp 1.1.1.1/1\n",
         {},
         "-",
         prefix + "standard input:1: expected a protocol, a local and a remote endpoint\n"},
        {"duplicate",
         good + "\ntcp 1.1.1.1/1 3.3.3.3/3\n",
         {},
         nullptr,
         prefix + forwards + ":4: duplicate entry (first on line 1)\n"},
        {"over capacity",
         overfull_table(),
         {},
         nullptr,
         prefix + forwards + ":16385: more than 16384 entries, the table's capacity\n"},
        {"missing file", "", {}, nullptr, ""},
        {"a read error: a directory", "", {}, nullptr, prefix + "/tmp: Is a directory\n", {}, "/tmp"},
        {"endless input",
         "",
         {},
         nullptr,
         prefix + "/dev/zero: larger than 8 MiB, the most a saved table may be\n",
         {},
         "/dev/zero"},
        {"a file over the limit",
         good + std::string(8 << 20, '#'),
         {},
         nullptr,
         prefix + forwards + ": larger than 8 MiB, the most a saved table may be\n"},
        {"control bytes of a field escaped",
         good + "tcp\r\x1b[2J 1.1.1.1/1 2.2.2.2/2\n",
         {},
         nullptr,
         prefix + forwards + ":3: unknown protocol 'tcp\\x0d\\x1b[2J' (tcp or udp)\n"},
        {"a format this version does not know",
         "# velkorn-save 2\n" + good,
         {},
         nullptr,
         prefix + forwards + ":1: unknown format 'velkorn-save 2' (this version reads velkorn-save 1)\n"},
        {"an nft ruleset",
         "table ip dravelune {\n\tset keys {\n",
         {},
         nullptr,
         prefix + forwards + ":1: not a velkorn-save file: 'table ip dravelune {'\n"},
        {"a long field cut",
         "tcp 1.1.1.1/1 " + std::string(1 << 20, '7') + "\n",
         {},
         nullptr,
         prefix + forwards + ":1: bad remote endpoint '" + std::string(64, '7') + "...'\n"},
    };
    if (GetParam()) {
        // The kernel's own refusal, to a caller without CAP_NET_ADMIN in its network namespace.
        cases.push_back({"no CAP_NET_ADMIN",
                         good,
                         {},
                         nullptr,
                         prefix + "the table was not replaced: Operation not permitted\n",
                         {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"}});
    } else {
        // The emulated facility's settings for tests; netfilter follows none of them.
        cases.push_back({"malformed setting",
                         good,
                         {"DRAVELUNE_CAPACITY=lots"},
                         nullptr,
                         prefix + "the table was not replaced: Invalid argument\n"});
        cases.push_back({"facility fails",
                         good,
                         {"DRAVELUNE_FAIL=clear:EIO"},
                         nullptr,
                         prefix + "the table was not replaced: Input/output error\n"});
        cases.push_back({"unprivileged",
                         good,
                         {"DRAVELUNE_UNPRIVILEGED=1"},
                         nullptr,
                         prefix + "the table was not replaced: Operation not permitted\n"});
        // The file store's smaller table for tests; netfilter's capacity is the kernel's.
        cases.push_back({"over a smaller capacity",
                         good + "tcp 1.1.1.1/2 2.2.2.2/2\n",
                         {"DRAVELUNE_CAPACITY=2"},
                         nullptr,
                         prefix + forwards + ":3: more than 2 entries, the table's capacity\n"});
    }
    for (const auto &c : cases) {
        std::string err = c.err;
        if (std::string(c.what) == "missing file") {
            fs::remove(forwards);
            err = prefix + forwards + ": No such file or directory\n";
        } else {
            write_text(forwards, c.text);
        }
        const run_result r = host.restore(c.path.empty() ? forwards : c.path, c.settings, c.as_stdin, c.prefix);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
        EXPECT_EQ(host.save().out, before) << c.what;
        EXPECT_EQ(host.velkorn({"-L"}).out, listing) << c.what;
    }
}

struct convention_case {
    const char *what;
    const char *program; // velkorn-save or velkorn-restore
    std::vector<std::string> args;
    int status;
    std::string out; // what standard output begins with
    std::string err; // what standard error holds
};

// The command line of both programs: help and version on standard output with status 0, a wrong
// word refused with status 2, and "--" ending the options; the table changes only as asked.
TEST_P(SaveRestore, CommandLineFollowsTheUsualConventions)
{
    if (delegated())
        return;
    ASSERT_EQ(host.velkorn(sample_adds[0]).status, 0);
    const std::string table = host.save().out;
    const std::string other = empty_save + "tcp 10.1.1.1/1 10.2.2.2/2\n";
    // "-" the file, as "--" makes it, holds another table than standard input, which is empty.
    write_text(dir / "-", other);
    write_text(dir / "-h", other);
    write_text(dir / "empty", "");
    const std::string version = std::string(" ") + VELKORN_VERSION + "\n";
    const convention_case cases[] = {
        {"save --help", "velkorn-save", {"--help"}, 0, "Usage: velkorn-save [--emulated] [--] [FILE]\n", ""},
        {"save -h", "velkorn-save", {"-h"}, 0, "Usage: velkorn-save ", ""},
        {"restore --help", "velkorn-restore", {"--help"}, 0, "Usage: velkorn-restore [--emulated] [--] [FILE]\n", ""},
        {"save --version", "velkorn-save", {"--version"}, 0, "velkorn-save" + version, ""},
        {"restore --version", "velkorn-restore", {"--version"}, 0, "velkorn-restore" + version, ""},
        {"unknown option", "velkorn-save", {"--force"}, 2, "", "velkorn-save: unknown option '--force'\n"},
        {"control bytes of an option escaped",
         "velkorn-restore",
         {"-\x1b]0;x\a"},
         2,
         "",
         "velkorn-restore: unknown option '-\\x1b]0;x\\x07'\n"},
        {"two files", "velkorn-restore", {"a", "b"}, 2, "", "velkorn-restore: more than one file\n"},
        {"-- - restores the file -", "velkorn-restore", {"--", "-"}, 0, "", ""},
        {"-- -h restores the file -h", "velkorn-restore", {"--", "-h"}, 0, "", ""},
        {"- restores standard input", "velkorn-restore", {"-"}, 0, "", ""},
        {"-- - saves to the file -", "velkorn-save", {"--", "-"}, 0, "", ""},
    };
    for (const auto &c : cases) {
        // Each case starts from the one-entry table, in the test's directory.
        ASSERT_EQ(host.restore(dir / "empty", {}, "").status, 0);
        ASSERT_EQ(host.velkorn(sample_adds[0]).status, 0);
        run_options options;
        options.program = (host.b.dir / c.program).string();
        options.env = host.store_env();
        options.prefix = {"env", "-C", dir.string()};
        const bool runs = c.status == 0 && c.out.empty();
        // Only a run reaches the store and so names the emulated one.
        const run_result raw = run_tool(runs ? host.tool_args(c.args) : c.args, options);
        const run_result r = runs ? host.said(raw, c.program) : raw;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.what;
        if (c.status == 2)
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what;
        else
            EXPECT_EQ(r.err, c.err) << c.what;
        const std::string what = c.what;
        const std::string after = host.save().out;
        if (what.rfind("-- -", 0) == 0 && std::string(c.program) == "velkorn-restore")
            EXPECT_EQ(after, other) << c.what;
        else if (what == "- restores standard input")
            EXPECT_EQ(after, empty_save) << c.what;
        else
            EXPECT_EQ(after, table) << c.what;
    }
    std::ifstream saved(dir / "-");
    std::ostringstream saved_text;
    saved_text << saved.rdbuf();
    EXPECT_EQ(saved_text.str(), table) << "velkorn-save -- - did not write the file -";
}

std::string read_file(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct file_case {
    const char *what;
    std::string path; // under the test's directory
    int old_mode;     // the file there before, with old_text; 0: none
    bool store_fails; // the table cannot be read
    int status;
    int mode; // the file's mode after, with the table or old_text; 0: no file
    bool table_written;
    bool sync_fails = false;     // every fsync fails with EIO
    bool other_owner = false;    // the old file belongs to another user and group, which the new one keeps
    std::string err_ending = {}; // how the error ends, when there is one to check
};

// Makes the file another user's and group's where this process may give one away, as root of the
// machine does; there, CI's run as root included, the row is never left out.
bool given_away(const fs::path &file, uid_t owner)
{
    if (chown(file.c_str(), owner, owner) == 0)
        return true;
    EXPECT_FALSE(machine_root()) << "root cannot give " << file << " away: " << strerror(errno);
    return false;
}

// velkorn-save FILE replaces FILE whole with the table or leaves it as it was, and leaves no other file.
TEST_P(SaveRestore, SaveWritesTheFileWholeOrNotAtAll)
{
    if (delegated())
        return;
    for (const auto &args : sample_adds)
        ASSERT_EQ(host.velkorn(args).status, 0);
    const std::string table = host.save().out;
    const std::string old_text = "# the forwards before\ntcp 10.1.1.1/1 10.2.2.2/2\n";
    // The kernel refuses netfilter's table to a caller without CAP_NET_ADMIN; the emulated one fails as told.
    const std::vector<std::string> no_admin = {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"};
    const file_case cases[] = {
        {"a new file is 0644", "saved/forwards", 0, false, 0, 0644, true},
        {"an existing file keeps its mode", "saved/forwards", 0600, false, 0, 0600, true},
        {"another mode kept", "saved/forwards", 0640, false, 0, 0640, true},
        {"a table that cannot be read leaves the file", "saved/forwards", 0640, true, 1, 0640, false},
        {"a table that cannot be read makes no file", "saved/forwards", 0, true, 1, 0, false},
        {"a missing directory", "saved/missing/forwards", 0, false, 1, 0, false},
        {"a directory is not replaced", "saved", 0, false, 1, 0, false},
        {"a new file that cannot be synced leaves the old one", "saved/forwards", 0640, false, 1, 0640, false, true,
         false, ": cannot sync it: Input/output error\n"},
        {"an existing file keeps its owner and group", "saved/forwards", 0640, false, 0, 0640, true, false, true},
    };
    constexpr uid_t other_user = 1;
    const mode_t umask_before = umask(077);
    for (const auto &c : cases) {
        fs::remove_all(dir / "saved");
        fs::create_directory(dir / "saved");
        const fs::path file = dir / c.path;
        if (c.old_mode != 0) {
            write_text(file, old_text);
            fs::permissions(file, static_cast<fs::perms>(c.old_mode));
        }
        if (c.other_owner && !given_away(file, other_user))
            continue;
        const std::vector<std::string> settings = c.store_fails && !GetParam()
                                                      ? std::vector<std::string>{"DRAVELUNE_FAIL=open:EIO"}
                                                      : std::vector<std::string>{};
        std::vector<std::string> prefix;
        if (c.store_fails && GetParam())
            prefix = no_admin;
        if (c.sync_fails)
            prefix = {FAIL_CALLS, "fsync"};
        const run_result r = host.save({file.string()}, settings, prefix);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err.empty(), c.status == 0) << c.what << ": " << r.err;
        if (!c.err_ending.empty()) {
            EXPECT_TRUE(r.err.size() >= c.err_ending.size() &&
                        r.err.compare(r.err.size() - c.err_ending.size(), c.err_ending.size(), c.err_ending) == 0)
                << c.what << ": " << r.err;
        }
        if (c.path == "saved") {
            EXPECT_TRUE(fs::is_directory(file)) << c.what;
        } else if (c.mode == 0) {
            EXPECT_FALSE(fs::exists(file)) << c.what;
        } else {
            EXPECT_EQ(read_file(file), c.table_written ? table : old_text) << c.what;
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << c.what;
            if (c.other_owner) {
                EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(other_user, other_user)) << c.what;
            }
        }
        std::vector<std::string> left;
        for (const auto &e : fs::recursive_directory_iterator(dir / "saved"))
            if (e.path() != file)
                left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << c.what << ": left " << left.front();
    }
    umask(umask_before);
}

// The commands an administrator runs act on netfilter whatever the emulated facility's settings say:
// no state directory, no journal, no fault, no capacity of its own.
TEST(SaveRestoreNetfilter, IgnoresTheEmulatedFacilitysSettings)
{
    if (!in_namespace()) {
        (void)passes_in_namespace("1");
        return;
    }
    char pattern[] = "/tmp/velkorn-settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const table_host host = {{fs::path(tool_path()).parent_path(), true}, {}};
    const std::vector<std::string> settings = {"DRAVELUNE_STATE=" + (dir / "state").string(),
                                               "DRAVELUNE_JOURNAL=" + (dir / "journal").string(),
                                               "DRAVELUNE_FAIL=open:EIO,clear:EIO",
                                               "DRAVELUNE_CAPACITY=1",
                                               "DRAVELUNE_UNPRIVILEGED=1",
                                               "DRAVELUNE_ABSENT=1"};
    const std::string text = empty_save + "tcp 10.1.1.1/1 10.2.2.2/2\nudp 10.1.1.1/1 10.2.2.2/2\n";
    write_text(dir / "forwards", text);
    const run_result restored = host.restore(dir / "forwards", settings);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    const run_result saved = host.save({}, settings);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, text);
    EXPECT_NE(host.velkorn({"-L"}).out.find("10.1.1.1/1"), std::string::npos) << "not in netfilter's table";
    EXPECT_FALSE(fs::exists(dir / "state"));
    EXPECT_FALSE(fs::exists(dir / "journal"));
    fs::remove_all(dir);
}

// An add and a restore, each of one velkorn run, seen in time.
struct timed_run {
    steady::time_point start;
    steady::time_point end;
    int status;
    std::string line; // the saved form of the entry added
};

// The table after a restore that races velkorn -A runs is the file plus exactly the adds that were
// accepted after the restore took effect: of each adder's accepted adds, a suffix, never the file
// half replaced, and an add of a key the file holds refused once the restore is done.
TEST_P(SaveRestore, RestoreNeverInterleavesWithConcurrentAdds)
{
    if (delegated())
        return;
    std::string file = "# the restored table\n";
    std::set<std::string> file_lines;
    for (int i = 0; i < 40; ++i) {
        const std::string line = "tcp 10.50.0." + std::to_string(i) + "/80 10.8.8.8/88";
        file += line + "\n";
        file_lines.insert(line);
    }
    write_text(dir / "forwards", file);
    // Entries that the restore must remove.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(host.velkorn({"-A", "-u", "10.60.0." + std::to_string(i) + "/53", "-R", "10.7.7.7/77"}).status, 0);

    constexpr int adders = 4;
    constexpr int max_adds = 150;
    constexpr int adds_after = 5;
    const auto deadline = steady::now() + std::chrono::seconds(90);
    std::atomic<int> accepted{0};
    std::atomic<bool> restored{false};
    timed_run restore_run{};
    std::vector<std::vector<timed_run>> runs(adders + 1);

    // The last adder adds keys of the file with another remote, from the file's end, where a restore
    // that is not one step would leave them free the longest: accepted only before the restore.
    const auto adder = [&](int a) {
        int after = 0;
        for (int i = 0; i < max_adds && after < adds_after && steady::now() < deadline; ++i) {
            const bool clash = a == adders;
            const std::string local = clash ? "10.50.0." + std::to_string(39 - i % 40) + "/80"
                                            : "10." + std::to_string(100 + a) + "." + std::to_string(i / 250) + "." +
                                                  std::to_string(i % 250) + "/80";
            const std::string remote = clash ? "10.6.6.6/66" : "10.9.9.9/99";
            const bool restore_done = restored.load();
            timed_run r{steady::now(), {}, 0, "tcp " + local + " " + remote};
            r.status = host.velkorn({"-A", "-t", local, "-R", remote}).status;
            r.end = steady::now();
            runs[static_cast<std::size_t>(a)].push_back(r);
            if (r.status == 0)
                ++accepted;
            after += restore_done;
        }
    };
    std::vector<std::thread> threads;
    for (int a = 0; a <= adders; ++a)
        threads.emplace_back(adder, a);
    while (accepted.load() < 10 && steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    restore_run.start = steady::now();
    const run_result restore = host.restore(dir / "forwards");
    restore_run.end = steady::now();
    restored = true;
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(restore.status, 0) << restore.err;

    const std::vector<std::string> saved = lines_of(host.save().out);
    const std::set<std::string> table(saved.begin() + 2, saved.end());
    for (const std::string &line : file_lines)
        EXPECT_EQ(table.count(line), 1U) << "the file's entry is missing: " << line;

    std::set<std::string> accepted_lines;
    int before = 0;
    int after = 0;
    for (int a = 0; a <= adders; ++a) {
        bool kept = false;
        for (const timed_run &r : runs[static_cast<std::size_t>(a)]) {
            const bool present = table.count(r.line) == 1;
            if (r.status == 0)
                accepted_lines.insert(r.line);
            if (a == adders) {
                // A clashing add can only have been accepted before the restore replaced the table.
                if (r.start > restore_run.end) {
                    EXPECT_EQ(r.status, 255) << r.line;
                }
                EXPECT_FALSE(present) << r.line;
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.line;
            if (r.end < restore_run.start) {
                EXPECT_FALSE(present) << "accepted before the restore, yet kept: " << r.line;
                ++before;
            }
            if (r.start > restore_run.end) {
                EXPECT_TRUE(present) << "accepted after the restore, yet lost: " << r.line;
                ++after;
            }
            // Once an add of this adder is kept, every later one is.
            EXPECT_TRUE(present || !kept) << "kept an earlier add but not " << r.line;
            kept = kept || present;
        }
    }
    for (const std::string &line : table)
        EXPECT_TRUE(file_lines.count(line) == 1 || accepted_lines.count(line) == 1) << "not added by anyone: " << line;
    // The race took place: adds were accepted both before and after the restore.
    EXPECT_GT(before, 0);
    EXPECT_GT(after, 0);
}

// Saved in one network namespace and restored in another, a table gives the same forwards there.
TEST(SaveRestoreHosts, SavedOnOneHostRestoresTheSameForwardsOnAnother)
{
    const char *phase = getenv(namespace_variable);
    const fs::path shared = getenv("VELKORN_TEST_SHARED") != nullptr ? getenv("VELKORN_TEST_SHARED") : "";
    const table_host host = {{fs::path(tool_path()).parent_path(), true}, {}};
    if (phase == nullptr) {
        char pattern[] = "/tmp/velkorn-hosts-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        setenv("VELKORN_TEST_SHARED", pattern, 1);
        if (passes_in_namespace("first"))
            (void)passes_in_namespace("second");
        unsetenv("VELKORN_TEST_SHARED");
        fs::remove_all(pattern);
        return;
    }
    if (std::string(phase) == "first") {
        for (const auto &args : sample_adds)
            ASSERT_EQ(host.velkorn(args).status, 0);
        const run_result saved = host.save();
        ASSERT_EQ(saved.status, 0) << saved.err;
        write_text(shared / "forwards", saved.out);
        write_text(shared / "listing", host.velkorn({"-L"}).out);
        return;
    }
    // A fresh host starts with no forwards.
    EXPECT_EQ(host.save().out, empty_save);
    const run_result restored = host.restore(shared / "forwards");
    ASSERT_EQ(restored.status, 0) << restored.err;
    std::ifstream saved(shared / "forwards"), listing(shared / "listing");
    std::ostringstream saved_text, listing_text;
    saved_text << saved.rdbuf();
    listing_text << listing.rdbuf();
    EXPECT_EQ(lines_of(saved_text.str()).size(), 2 + sample_adds.size());
    EXPECT_EQ(host.save().out, saved_text.str());
    EXPECT_EQ(host.velkorn({"-L"}).out, listing_text.str());
}

INSTANTIATE_TEST_SUITE_P(Facility, SaveRestore,
                         ::testing::Values(false
#ifdef VELKORN_HAVE_NFT
                                           ,
                                           true
#endif
                                           ),
                         facility_name);

} // namespace
