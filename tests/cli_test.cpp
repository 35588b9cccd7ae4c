// SPDX-License-Identifier: GPL-2.0-or-later
// The command line of the real binary: errors and their order, usage, and the paths any machine shows.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_tool.hpp"

namespace {

// Runs the built tool as a child process and compares its exit status, standard output and
// standard error with exact text. Most tests walk a table of argument lists, and the expected help
// comes from usage_text, which puts the program name in front of the four command forms. The last
// tests depend on the host: they skip when the kernel offers the table file, and otherwise check
// how each command is refused. What they expect there follows from a raw socket that the test
// tries to open itself, and as root the commands are repeated as nobody from a copy in /tmp.
std::string usage_text(const std::string &name)
{
    std::string text;
    text += name + "\n\n";
    text += "Usage: " + name + " -A -[t|u] l.l.l.l/lport -R a.a.a.a/rport  add entry\n";
    text += "       " + name + " -D -[t|u] l.l.l.l/lport                   delete entry\n";
    text += "       " + name + " -C                                        clear table\n";
    text += "       " + name + " -L                                        list table\n";
    text += "\n"
            "l.l.l.l is the local interface receiving packets to be forwarded.\n"
            "a.a.a.a is the remote address.\n"
            "lport is the port being redirected.\n"
            "rport is the port being redirected to.\n";
    return text;
}

// One command line that must fail, with the message expected after the program name and a colon.
struct error_case {
    std::vector<std::string> args;
    const char *message;
};

TEST(CommandLine, ReportsTheFirstProblemWithStatus2)
{
    const error_case cases[] = {
        {{"-A", "-D"}, "multiple commands specified"},
        {{"-A", "-A"}, "multiple commands specified"},
        {{"-L", "-C", "-x", "stray"}, "multiple commands specified"},
        {{"-A", "-D", "-t", "bad"}, "multiple commands specified"},
        {{"-t", "1.2.3.4/80", "-u", "1.2.3.4/80"}, "multiple protocols specified"},
        {{"-t", "1.2.3.4/80", "-t", "bad"}, "multiple protocols specified"},
        {{"-t", "1.2.3.4/80", "-R", "5.6.7.8/90", "-R", "5.6.7.8/90"}, "multiple destinations specified"},
        {{"-R", "0.0.0.0/90", "-R", "5.6.7.8/90"}, "multiple destinations specified"},
        {{"-R", "1.2.3.4/80", "-R", "bad"}, "multiple destinations specified"},
        {{"-A", "-t", "1.2.3.4/0"}, "illegal local address/port specified"},
        {{"-u", "1.2.3"}, "illegal local address/port specified"},
        {{"-t", "-A"}, "illegal local address/port specified"},
        {{"-t", "255.255.255.255/609990"}, "illegal local address/port specified"},
        {{"-A", "-R", "256.1.1.1/80"}, "illegal destination specified"},
        {{"-R", "1.2.3.4/80/90", "-t", "bad"}, "illegal destination specified"},
        {{"-L", "stray"}, "unknown arguments found on commandline"},
        {{"stray", "-L"}, "unknown arguments found on commandline"},
        {{"stray"}, "unknown arguments found on commandline"},
        {{"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/90", "extra"}, "unknown arguments found on commandline"},
        {{"-A", "-t", "1.2.3.4/80"}, "insufficient options specified"},
        {{"-A", "-R", "5.6.7.8/90"}, "insufficient options specified"},
        {{"-A", "-t", "1.2.3.4/80", "-R", "0.0.0.0/90"}, "insufficient options specified"},
        {{"-A"}, "insufficient options specified"},
        {{"-D"}, "insufficient options specified"},
        {{"-D", "-R", "5.6.7.8/90"}, "insufficient options specified"},
        {{"-D", "-t", "1.2.3.4/80", "-R", "5.6.7.8/90"}, "incompatible options specified"},
        {{"-D", "-u", "1.2.3.4/80", "-R", "0.0.0.0/90"}, "incompatible options specified"},
        {{"-C", "-t", "1.2.3.4/80"}, "incompatible options specified"},
        {{"-L", "-u", "1.2.3.4/80"}, "incompatible options specified"},
        {{"-L", "-R", "1.2.3.4/80"}, "incompatible options specified"},
        {{"-C", "-R", "0.0.0.0/80"}, "incompatible options specified"},
    };
    for (const auto &c : cases) {
        const run_result r = run_tool(c.args);
        // The joined arguments label each failure, since all rows share the same three checks.
        std::string line;
        for (const auto &a : c.args)
            line += a + ' ';
        EXPECT_EQ(r.status, 2) << line;
        // The message starts with the path the tool was run by, and nothing may follow its
        // newline, so a second diagnostic would fail the row.
        EXPECT_EQ(r.err, tool_path() + ": " + c.message + "\n") << line;
        EXPECT_EQ(r.out, "") << line;
    }
}

// One command line that must end in the usage text; an empty diagnostic means that standard error
// stays empty.
struct usage_case {
    std::vector<std::string> args;
    std::string diagnostic; // what getopt writes first, after the program name
};

TEST(CommandLine, ShowsUsageWithStatus0)
{
    // Usage counts as success even when getopt complains, so the last three rows expect status 0
    // as well as a line on standard error. In "-h -A -D" the -h acts before the second command is
    // seen, so the multiple commands error never appears.
    const usage_case cases[] = {
        {{}, ""},
        {{"-h"}, ""},
        {{"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/90", "-h"}, ""},
        {{"-h", "-A", "-D"}, ""},
        {{"-x"}, ": invalid option -- 'x'\n"},
        {{"-t"}, ": option requires an argument -- 't'\n"},
        {{"-A", "-R"}, ": option requires an argument -- 'R'\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run_tool(c.args);
        // front() on an empty vector is undefined, so the row without arguments gets a label of
        // its own.
        const std::string line = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.status, 0) << line;
        EXPECT_EQ(r.out, usage_text(tool_path())) << line;
        EXPECT_EQ(r.err, c.diagnostic.empty() ? "" : tool_path() + c.diagnostic) << line;
    }
}

TEST(CommandLine, NamesItselfAsTyped)
{
    // A wrapper starts the tool itself, so the name set in argv0 would not reach it.
    if (tool_is_wrapped())
        GTEST_SKIP() << "a wrapper chooses argument 0";
    // A bare name, a relative path, an absolute path and an unrelated name must all come back
    // unchanged, in the usage text as in an error: the tool neither strips directories nor falls
    // back on a fixed name.
    for (const std::string name : {"velkorn", "./bin/velkorn", "/usr/local/sbin/velkorn", "fw"}) {
        run_options options;
        options.argv0 = name;
        const run_result usage = run_tool({"-h"}, options);
        EXPECT_EQ(usage.out, usage_text(name));
        const run_result error = run_tool({"-A", "-A"}, options);
        EXPECT_EQ(error.err, name + ": multiple commands specified\n");
    }
}

// Any failure of stat counts as absence, not only a file that does not exist.
bool table_file_exists()
{
    struct stat st {};
    return stat("/proc/net/dravelune", &st) == 0;
}

TEST(KernelWithoutFacility, ListingSaysTheTableIsMissing)
{
    if (table_file_exists())
        GTEST_SKIP() << "this kernel has the forwarding facility";
    const run_result r = run_tool({"-L"});
    EXPECT_EQ(r.status, 1);
    // The complaint of -L belongs on standard output, and standard error stays empty, unlike the
    // failures of the commands that change the table.
    EXPECT_EQ(r.out, "Could not open /proc/net/dravelune\n"
                     "Are you sure you have Port Forwarding installed?\n");
    EXPECT_EQ(r.err, "");
}

// A copy of the tool that every user can run: the build tree may lie where
// nobody cannot reach it (a private temporary directory, root's home).
struct shared_copy {
    // The directory belongs to this object and goes with it, so the tool path is valid only while
    // the object lives.
    std::filesystem::path dir;
    std::string tool;

    shared_copy()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. It makes the directory with mode 0700, and the chmod to
        // 0755 is what lets another user enter.
        char name[] = "/tmp/velkorn-test-XXXXXX";
        if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0)
            throw std::runtime_error("cannot make a directory for a shared copy");
        dir = name;
        tool = (dir / "velkorn").string();
        std::filesystem::copy_file(tool_path(), tool);
        // Set explicitly so that every user may read and execute the copy, whatever mode the built
        // file has.
        std::filesystem::permissions(tool, std::filesystem::perms(0755));
    }
    // A second object with the same path would remove the directory while the first still uses it.
    shared_copy(const shared_copy &) = delete;
    shared_copy &operator=(const shared_copy &) = delete;
    ~shared_copy()
    {
        // The overload that takes an error code does not throw on a failed removal, which matters
        // inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Whether the tool may open a raw socket decides what it meets. As root the
// commands run as nobody as well, so both paths run wherever the test does.
TEST(KernelWithoutFacility, CommandsAreRefused)
{
    if (table_file_exists())
        GTEST_SKIP() << "this kernel has the forwarding facility";
    // The test makes the same kind of attempt as a probe. errno is saved at once, because close
    // and later calls may change it, and it becomes the error expected from the tool under the
    // same user.
    const int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    const int socket_errno = errno;
    if (probe != -1)
        close(probe);
    // An empty name means the user running the test; nobody is added only for root, who can switch
    // to it.
    std::vector<std::string> users = {""};
    if (geteuid() == 0)
        users.emplace_back("nobody");
    const std::vector<std::string> commands[] = {
        {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"},
        {"-D", "-u", "1.2.3.4/80"},
        {"-C"},
    };
    // The condition matches the one that adds nobody above, so copy is never null when a named
    // user is run in the loop.
    const std::unique_ptr<shared_copy> copy = geteuid() == 0 ? std::make_unique<shared_copy>() : nullptr;
    for (const auto &user : users) {
        // The probe speaks only for the test's own user. For nobody the raw socket is expected to
        // fail with EPERM, whatever the probe gave.
        const bool may_open = user.empty() && probe != -1;
        const int error = user.empty() ? socket_errno : EPERM;
        for (const auto &args : commands) {
            run_options options;
            options.user = user;
            if (!user.empty())
                options.program = copy->tool;
            const run_result r = run_tool(args, options);
            const std::string what = args.front() + (user.empty() ? "" : " as " + user);
            // With a socket in hand the command gets as far as setsockopt, which the kernel does
            // not know, and ends with 255. Without one it stops at the socket call with status 1.
            // Both messages start with the bare name velkorn, not with the path the tool was run
            // by.
            if (may_open) {
                EXPECT_EQ(r.status, 255) << what;
                EXPECT_EQ(r.err, "velkorn: setsockopt failed: Protocol not available\n") << what;
            } else {
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.err, std::string("velkorn: socket creation failed: ") + strerror(error) + "\n") << what;
            }
            EXPECT_EQ(r.out, "") << what;
        }
    }
}

} // namespace
