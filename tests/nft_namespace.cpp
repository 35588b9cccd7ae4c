// SPDX-License-Identifier: GPL-2.0-or-later
// A user and network namespace of the test's own, and the netfilter facility's programs run inside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "nft_namespace.hpp"

// Gives each test a network namespace kept alive by a sleeping child, and runs commands in it by
// putting an nsenter prefix in front of them. SetUp starts that child and waits until it has left
// the test's own namespace; everything that runs inside builds its command on enter(), which needs
// the child's pid in holder, so SetUp must have run first. Keepers that start_keeper launches
// append to one log, which it polls for the line that says the keeper is ready. TearDown ends the
// background commands, then the keeper, then the holder.
extern char **environ;

const std::string save_header =
    "# velkorn-save 1\n# One forward a line: tcp or udp, the local and the remote endpoint; see velkorn-forwards(5).\n";
const std::string listing_header = "proto local                 remote                connections\n\n";
const std::string forwarding_line =
    "net.ipv4.ip_forward is 0: packets from other hosts are forwarded only to addresses of this host\n\n";
const std::string unowned = "the table is not protected from a flush of the ruleset: no keeper owns it (systemctl "
                            "start velkorn, or run velkornd)\n\n";
// Built at start-up from the two strings above it, which must stay defined first: globals of one
// file are initialised in the order of their definition.
const std::string forwarding_off = forwarding_line + unowned;
const std::string damaged_rules =
    "the table's rules are missing or damaged: its entries do not forward until the next change\n\n";
const std::string localnet_off = "net.ipv4.conf.all.route_localnet is 0: entries whose local address is in "
                                 "127.0.0.0/8 forward only to addresses of this host\n\n";
const std::string remote_loopback = "net.ipv4.conf.all.route_localnet is 0: entries whose remote address is in "
                                    "127.0.0.0/8 forward only connections made on this host\n\n";
const std::string not_local =
    "entries whose local address is not an address of this host forward nothing until it is one\n\n";

std::string no_entry(const char *map, int count)
{
    // The count picks the wording: 1 gives "holds 1 element that is no entry yet forwards ...
    // removes it", 2 gives "holds 2 elements that are no entry yet forward ... removes them".
    const bool one = count == 1;
    return std::string("the map ") + map + " holds " + std::to_string(count) +
           (one ? " element that is" : " elements that are") + " no entry yet forward" + (one ? "s" : "") +
           ": a restore of a saved table (velkorn-save, then velkorn-restore) removes " + (one ? "it" : "them") +
           "\n\n";
}

std::string line(const char *proto, const char *local, const char *remote, int count)
{
    char text[96];
    snprintf(text, sizeof text, "%-5s %-21s %-21s %d\n\n", proto, local, remote, count);
    return text;
}

const std::string kept_entry = line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0);

std::string quoted(const std::string &text)
{
    std::string q = "'";
    // Inside single quotes the shell treats nothing as special but the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
    // text still gives a word, ''.
    for (const char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

// Written once unshare has mapped the caller: until then a command that enters the namespace runs
// without capabilities there.
bool mapped(pid_t pid)
{
    // A uid_map not yet written reads as empty, so extracting a word fails just as it does when
    // the file can't be opened; both count as not mapped.
    std::ifstream map("/proc/" + std::to_string(pid) + "/uid_map");
    std::string first;
    return static_cast<bool>(map >> first);
}

} // namespace

void NetfilterNamespace::SetUp()
{
    // The namespace lives as long as this process; the test enters it for every command.
    char *const argv[] = {const_cast<char *>("unshare"), const_cast<char *>(machine_users ? "-n" : "-rn"),
                          const_cast<char *>("sleep"), const_cast<char *>("600"), nullptr};
    // unshare without --fork replaces itself with sleep, so holder stays the pid of the process
    // inside the new namespace.
    ASSERT_EQ(posix_spawnp(&holder, "unshare", nullptr, nullptr, argv, environ), 0);
    struct stat ours {};
    ASSERT_EQ(stat("/proc/self/ns/net", &ours), 0);
    const std::string theirs = "/proc/" + std::to_string(holder) + "/ns/net";
    bool ready = false;
    // The spawn returns before unshare has done its work; until then the child's ns/net has the
    // same inode as ours, and entering it would mean the test's own network. With machine_users no
    // user namespace is made, so there is no mapping to wait for.
    for (int i = 0; i < 500 && !ready; ++i) {
        struct stat st {};
        ready = stat(theirs.c_str(), &st) == 0 && st.st_ino != ours.st_ino && (machine_users || mapped(holder));
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << "unshare made no mapped network namespace within 5 s";
    ASSERT_EQ(shell("ip link set lo up && ip addr add 10.9.9.9/32 dev lo && echo up"), "up\n");
}

void NetfilterNamespace::TearDown()
{
    for (const pid_t pid : background)
        end_process(pid);
    // A test that has stopped its keeper itself leaves -1 here. The log must outlast this step,
    // because a failed stop prints it.
    if (keeper > 0) {
        EXPECT_EQ(stop_keeper(), 0) << keeper_log();
    }
    if (!log_path.empty())
        std::filesystem::remove(log_path);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (!scratch.empty())
        std::filesystem::remove_all(scratch);
}

void NetfilterNamespace::end_process(pid_t pid)
{
    kill(pid, SIGKILL);
    // Polls /proc because a process started by in_background is a child of the shell, not of this
    // one, and waitpid would refuse it.
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void NetfilterNamespace::start_keeper_with_an_entry()
{
    ASSERT_TRUE(start_keeper()) << keeper_log();
    ASSERT_EQ(run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"}).status, 0);
}

const std::string &NetfilterNamespace::scratch_dir()
{
    if (scratch.empty()) {
        char name_template[] = "/tmp/velkorn-test-XXXXXX";
        // mkdtemp makes the directory with mode 0700, which would keep other uids out. On failure
        // scratch stays empty, and so does the result.
        if (mkdtemp(name_template) != nullptr && chmod(name_template, 0755) == 0)
            scratch = name_template;
    }
    return scratch;
}

bool NetfilterNamespace::in_background(const std::string &command, const std::string &ready)
{
    const std::string out = scratch_dir() + "/background" + std::to_string(background.size());
    // The script prints the pid first, then tries for 600 times 0.05 s, then prints the output
    // file. ready goes in unquoted and is a grep pattern, so it has to be one plain word.
    const std::vector<std::string> said =
        lines_of(shell(command + " >" + out + " 2>&1 & echo $!; for i in $(seq 600); do grep -q " + ready + " " + out +
                       " && break; sleep 0.05; done; cat " + out));
    background_said.clear();
    for (const std::string &l : said)
        background_said += l + "\n";
    if (said.empty())
        return false;
    background.push_back(std::stoi(said[0]));
    // Expects just the pid and one line equal to ready; further output gives false, though the pid
    // is already recorded for TearDown.
    return said.size() == 2 && said[1] == ready;
}

std::vector<std::string> NetfilterNamespace::enter() const
{
    if (machine_users)
        return {"nsenter", "-t", std::to_string(holder), "-n"};
    // Without --preserve-credentials nsenter would change its uid and gid on entering the user
    // namespace.
    return {"nsenter", "-t", std::to_string(holder), "-U", "-n", "--preserve-credentials"};
}

run_result NetfilterNamespace::run(const std::vector<std::string> &args, const std::vector<std::string> &inner_prefix)
{
    // Preloaded by env, the last command before the tool, so that a helper of the other
    // architecture (nsenter, unshare) does not load it.
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(), inner_prefix.begin(), inner_prefix.end());
    options.prefix.insert(options.prefix.end(), {"env", "LD_PRELOAD=" + preload_list(DRAVELUNE_NFT_LIBRARY)});
    return run_tool(args, options);
}

run_result NetfilterNamespace::run_program(const std::string &name, const std::vector<std::string> &args,
                                           const std::string &stdin_path, const std::vector<std::string> &inner_prefix)
{
    run_options options;
    options.prefix = enter();
    options.prefix.insert(options.prefix.end(), inner_prefix.begin(), inner_prefix.end());
    // The programs are looked for beside the tool under test: a tool at /b/velkorn gives
    // /b/velkorn-save.
    options.program = (std::filesystem::path(tool_path()).parent_path() / name).string();
    options.stdin_path = stdin_path;
    return run_tool(args, options);
}

std::string NetfilterNamespace::shell(const std::string &script, int *status)
{
    std::string command;
    for (const auto &word : enter())
        command += word + ' ';
    // The script reaches bash as a single word, so its variables expand inside the namespace.
    // Standard error is dropped; failures show only in the output or the status.
    return capture(command + "bash -c " + quoted(script) + " 2>/dev/null", status);
}

namespace {

// A status as run_result gives it.
int exit_status(int status)
{
    // Exit 3 gives 3; death by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace

bool NetfilterNamespace::spawn_keeper(const std::vector<std::string> &args,
                                      const std::vector<std::string> &inner_prefix, int pass_fd, int out_fd)
{
    std::vector<std::string> words = enter();
    words.insert(words.end(), inner_prefix.begin(), inner_prefix.end());
    // A keeper whose test is ended (a time-out, say) goes with it.
    words.insert(words.end(), {"setpriv", "--pdeathsig", "KILL"});
    for (const std::string &w : words_of(getenv("VELKORN_TEST_WRAPPER")))
        words.push_back(w);
    words.push_back((std::filesystem::path(tool_path()).parent_path() / "velkornd").string());
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, which must not change until the spawn is
    // done.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_APPEND, 0);
    // File actions run in the order added, so this has to follow the one that sets descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    const int spawned = posix_spawnp(&keeper, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        keeper = -1;
    return spawned == 0;
}

bool NetfilterNamespace::start_keeper(const std::vector<std::string> &args,
                                      const std::vector<std::string> &inner_prefix, int pass_fd)
{
    if (log_path.empty()) {
        char name[] = "/tmp/velkornd-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            return false;
        close(fd);
        log_path = name;
    }
    // The log is shared by all keepers of a test, so the search starts at its present end;
    // otherwise an earlier keeper's ready line would match at once.
    const std::size_t written = keeper_log().size();
    if (!spawn_keeper(args, inner_prefix, pass_fd, -1))
        return false;
    for (int i = 0; i < 3000; ++i) {
        if (keeper_log().find("velkornd: keeps the table", written) != std::string::npos)
            return true;
        int status = 0;
        if (waitpid(keeper, &status, WNOHANG) == keeper) {
            keeper = -1;
            ended_status = exit_status(status);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a time-out the process still runs and keeper stays set, so TearDown stops it.
    return false;
}

int NetfilterNamespace::stop_keeper(int signal)
{
    if (keeper <= 0)
        return -1;
    kill(keeper, signal);
    int status = 0;
    // Bounded: a keeper that ignores the signal is killed after 30 s and counts as a failure.
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(keeper, &status, WNOHANG) == keeper) {
            keeper = -1;
            return exit_status(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(keeper, SIGKILL);
    waitpid(keeper, &status, 0);
    keeper = -1;
    // -1 (no keeper) and -2 (had to be killed) can't be mistaken for a real status, which is never
    // negative.
    return -2;
}

std::string NetfilterNamespace::keeper_log() const
{
    std::ifstream in(log_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
