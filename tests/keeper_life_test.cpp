// SPDX-License-Identifier: GPL-2.0-or-later
// velkornd's start and stop in a namespace of each test's own: a table to take back is served
// whatever the boot file holds, a boot file it would lay is refused at once when it is wrong, the
// descriptors a service manager hands over are taken by their names and kinds, and a hang-up does not
// end it while SIGTERM and SIGINT do, taking the table away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nft_namespace.hpp"
#include "run_tool.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> add_first = {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"};
const std::vector<std::string> add_second = {"-A", "-u", "0.0.0.0/53", "-R", "5.6.7.9/5353"};

std::string two_entries()
{
    return listing_header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + line("udp", "0.0.0.0/53", "5.6.7.9/5353", 0) +
           forwarding_line;
}

const std::string too_large = "larger than 8 MiB, the most a saved table may be";

// A boot file that cannot be laid, and what the keeper says of it.
struct bad_file {
    const char *what;
    const char *said;
};

const bad_file bad_files[] = {
    {"erroneous", "erroneous:2: "},
    {"missing", "missing: No such file or directory"},
    {"fifo", "fifo: not a regular file"},
    {"directory", "directory: not a regular file"},
    {"/dev/zero", "/dev/zero: not a regular file"},
    {"large", too_large.c_str()},
};

class KeeperLife : public NetfilterNamespace {
protected:
    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(shell("ip addr add 1.2.3.4/32 dev lo && echo added"), "added\n");
        char name_template[] = "/tmp/velkornd-life-XXXXXX";
        ASSERT_NE(mkdtemp(name_template), nullptr);
        dir = name_template;
        std::ofstream(dir + "/erroneous") << "tcp 1.2.3.4/80 5.6.7.8/800\ntcp 1.2.3.4/80\n";
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        fs::create_directory(dir + "/directory");
        // Comment lines, each well formed, a byte beyond the limit in all.
        std::ofstream large(dir + "/large");
        const std::string comment = "#" + std::string(1022, 'x') + "\n";
        for (int i = 0; i < 8 * 1024; ++i)
            large << comment;
        large << "\n";
    }

    void TearDown() override
    {
        NetfilterNamespace::TearDown();
        if (!dir.empty())
            fs::remove_all(dir);
    }

    std::string path(const char *what) const { return what[0] == '/' ? what : dir + "/" + what; }

    void add_two()
    {
        ASSERT_EQ(run(add_first).status, 0);
        ASSERT_EQ(run(add_second).status, 0);
        ASSERT_EQ(listing(), two_entries());
    }

    std::string dir;
};

// A keeper killed leaves its table for the next one: that one takes it, with every entry, whatever
// its boot file holds, and says what is wrong with the file, naming it.
TEST_F(KeeperLife, TakesItsTableBackWhateverTheBootFileHolds)
{
    ASSERT_TRUE(start_keeper()) << keeper_log();
    add_two();
    for (const bad_file &f : bad_files) {
        EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL) << f.what;
        const std::size_t before = keeper_log().size();
        ASSERT_TRUE(start_keeper({"--forwards", path(f.what)})) << f.what << ": " << keeper_log();
        const std::string said = keeper_log().substr(before);
        EXPECT_NE(said.find("took the table over, with its 2 entries"), std::string::npos) << f.what << ": " << said;
        EXPECT_NE(said.find(f.said), std::string::npos) << f.what << ": " << said;
        EXPECT_NE(said.find("the file is not laid"), std::string::npos) << f.what << ": " << said;
        EXPECT_EQ(listing(), two_entries()) << f.what;
        // The table is owned: only its keeper can change it.
        EXPECT_EQ(run({"-D", "-t", "1.2.3.4/80"}).status, 0) << f.what << ": the keeper does not serve";
        EXPECT_EQ(run(add_first).status, 0) << f.what;
    }
    EXPECT_EQ(stop_keeper(SIGTERM), 0) << keeper_log();
}

// With no table to take back, the file is what the keeper would lay: a wrong one ends the start at
// once with its name and the reason, and nothing is laid. A FIFO is not waited on.
TEST_F(KeeperLife, RefusesAtOnceABootFileItWouldLay)
{
    for (const bad_file &f : bad_files) {
        const std::size_t before = keeper_log().size();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(start_keeper({"--forwards", path(f.what)})) << f.what << ": " << keeper_log();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(20)) << f.what << ": the keeper waited on its file";
        const std::string said = keeper_log().substr(before);
        EXPECT_NE(said.find(std::string("velkornd: ") + path(f.what)), std::string::npos) << f.what << ": " << said;
        EXPECT_NE(said.find(f.said), std::string::npos) << f.what << ": " << said;
        EXPECT_EQ(shell("nft list tables"), "") << f.what;
    }
}

// SIGHUP leaves the keeper serving; SIGTERM and SIGINT end it, a hand-run keeper taking its table
// away with it.
TEST_F(KeeperLife, HangUpLeavesItServingWhileTermAndIntEndItWithItsTable)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        ASSERT_TRUE(start_keeper()) << keeper_log();
        add_two();
        ASSERT_EQ(kill(keeper, SIGHUP), 0);
        // A keeper that a hang-up ends is gone within this time; one that ignores it serves after.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 50 && ended == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ended = waitpid(keeper, &status, WNOHANG);
        }
        if (ended == keeper)
            keeper = -1;
        ASSERT_EQ(ended, 0) << "SIGHUP ended the keeper: " << keeper_log();
        EXPECT_EQ(run({"-D", "-t", "1.2.3.4/80"}).status, 0) << "the keeper serves after SIGHUP";
        EXPECT_EQ(run(add_first).status, 0);
        EXPECT_EQ(stop_keeper(signal), 0) << strsignal(signal) << ": " << keeper_log();
        EXPECT_EQ(shell("nft list tables"), "") << strsignal(signal);
    }
}

struct handed_case {
    const char *what;
    std::vector<std::string> handed; // NAME=KIND, from descriptor 3 on
    const char *said;                // what the keeper says: that it took a netlink socket, or its refusal
    bool starts;
};

// Under a service manager the keeper gets velkorn.socket's listener beside the stored netlink
// socket, in any order: each is taken by its name, and a descriptor that is not what its name says,
// or that has a name of neither, ends the start before anything is done. A keeper that started has
// used the listener handed over: had it bound the name itself, the handed one would have held it.
TEST_F(KeeperLife, TakesHandedDescriptorsByNameAndKind)
{
    const handed_case cases[] = {
        {"the listener alone", {"velkornd=listener"}, "keeps the table", true},
        {"the listener, then a netlink socket",
         {"velkornd=listener", "netlink=netfilter"},
         "took the table back",
         true},
        {"a netlink socket, then the listener",
         {"netlink=netfilter", "velkornd=listener"},
         "took the table back",
         true},
        {"a listener named netlink",
         {"netlink=listener"},
         "the descriptor named netlink is no netfilter netlink socket",
         false},
        {"a stream named netlink after the listener",
         {"velkornd=listener", "netlink=stream"},
         "the descriptor named netlink is no netfilter netlink socket",
         false},
        {"a socket that does not listen", {"velkornd=stream"}, "the descriptor named velkornd is no listening", false},
        {"a descriptor of another name",
         {"velkornd=listener", "other=stream"},
         "a descriptor named other handed over",
         false},
    };
    const std::string hand_over = HAND_OVER;
    for (const handed_case &c : cases) {
        std::vector<std::string> prefix = {hand_over};
        prefix.insert(prefix.end(), c.handed.begin(), c.handed.end());
        prefix.push_back("--");
        const std::size_t before = keeper_log().size();
        const bool started = start_keeper({}, prefix);
        const std::string said = keeper_log().substr(before);
        EXPECT_EQ(started, c.starts) << c.what << ": " << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        if (!started) {
            EXPECT_NE(said.find("not started"), std::string::npos) << c.what << ": " << said;
            EXPECT_EQ(shell("nft list tables"), "") << c.what;
            continue;
        }
        EXPECT_EQ(run({"-L"}).status, 0) << c.what;
        // A netlink socket made for the test holds no table: the kernel removes what it owns with it.
        EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL) << c.what;
        shell("nft delete table ip dravelune 2>/dev/null");
    }
}

// Reads what the pipe holds until it holds text, within 30 s: all that was read.
std::string read_until(int fd, const std::string &text)
{
    std::string said;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

// A keeper whose standard error (the journal's stream under systemd) takes nothing more still
// answers the change it made: the caller does not wait for the change's line, which follows once
// the stream takes it again.
TEST_F(KeeperLife, AnswersAChangeBeforeItsLineIsWritten)
{
    // Closed on every way out, so that a keeper left writing to it is not held.
    struct ends {
        int fd[2] = {-1, -1};
        ~ends()
        {
            for (const int f : fd) {
                if (f >= 0)
                    close(f);
            }
        }
    } pipe_ends;
    int *stream = pipe_ends.fd;
    ASSERT_EQ(pipe2(stream, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(stream[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_TRUE(spawn_keeper({}, {}, -1, stream[1]));
    const std::string started = read_until(stream[0], "keeps the table");
    ASSERT_NE(started.find("keeps the table"), std::string::npos) << started;
    // Filled through an open file of its own, so that the keeper's stays blocking.
    const int filler = open(("/proc/self/fd/" + std::to_string(stream[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string chunk(512, 'x');
    int written = 0;
    while (write(filler, chunk.data(), chunk.size()) > 0 && written < 64)
        ++written;
    close(filler);
    close(stream[1]);
    stream[1] = -1;
    const auto begin = std::chrono::steady_clock::now();
    const run_result add = run(add_first, {"env", "DRAVELUNE_KEEPER_WAIT=5000"});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_LT(took, std::chrono::seconds(4))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string after = read_until(stream[0], "added tcp 1.2.3.4/80 -> 5.6.7.8/800 (uid 0, pid ");
    close(stream[0]);
    stream[0] = -1;
    EXPECT_NE(after.find("velkornd: added tcp 1.2.3.4/80 -> 5.6.7.8/800 (uid 0, pid "), std::string::npos)
        << after.substr(after.size() > 200 ? after.size() - 200 : 0);
    EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL);
}

} // namespace
