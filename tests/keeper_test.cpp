// SPDX-License-Identifier: GPL-2.0-or-later
// velkornd in a user and network namespace of each test's own: the table it owns stays through every
// other program's writes, and its clients, good or bad, cannot stop it.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nft_namespace.hpp"
#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> add_first = {"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/800"};
const std::vector<std::string> add_second = {"-A", "-u", "0.0.0.0/53", "-R", "5.6.7.9/5353"};
// The listing of the two entries: a keeper's, or with `notes` forwarding_off where no keeper owns the table.
std::string two_entries(const std::string &notes = forwarding_line)
{
    return listing_header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + line("udp", "0.0.0.0/53", "5.6.7.9/5353", 0) +
           notes;
}

class Keeper : public NetfilterNamespace {
protected:
    void SetUp() override
    {
        NetfilterNamespace::SetUp();
        // The tests' local address is one of the namespace's, so that the listing has no note on it.
        if (!HasFatalFailure()) {
            ASSERT_EQ(shell("ip addr add 1.2.3.4/32 dev lo && echo added"), "added\n");
            ASSERT_TRUE(start_keeper()) << keeper_log();
        }
    }

    void add_two()
    {
        ASSERT_EQ(run(add_first).status, 0);
        ASSERT_EQ(run(add_second).status, 0);
        ASSERT_EQ(listing(), two_entries(keeper > 0 ? forwarding_line : forwarding_off));
    }

    std::string file(const std::string &name, const std::string &text)
    {
        if (dir.empty()) {
            char name_template[] = "/tmp/velkornd-files-XXXXXX";
            dir = mkdtemp(name_template);
        }
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    void TearDown() override
    {
        end_squatter();
        NetfilterNamespace::TearDown();
        if (!dir.empty())
            fs::remove_all(dir);
    }

    std::string peer(const std::string &args) { return std::string(KEEPER_PEER) + " " + args; }

    // The squatter runs in the background of a shell that has ended: it is killed by its pid, and
    // gone once its /proc entry is.
    void end_squatter()
    {
        if (squatter <= 0)
            return;
        kill(squatter, SIGKILL);
        const std::string entry = "/proc/" + std::to_string(squatter);
        for (int i = 0; i < 500 && fs::exists(entry); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        squatter = -1;
    }

    std::string dir;
    pid_t squatter = -1;
};

struct foreign_case {
    const char *what;
    std::string script; // run by bash inside the namespace
    bool refused;       // the kernel refuses it, rather than skipping our table
};

// Each case is tried on a table of two entries, which stays exactly as it was.
TEST_F(Keeper, KeepsItsTableThroughEveryForeignWrite)
{
    add_two();
    const std::string conf = file("nftables.conf", "#!/usr/sbin/nft -f\n\nflush ruleset\n\ntable inet filter {\n"
                                                   "\tchain input {\n\t\ttype filter hook input priority filter;\n"
                                                   "\t}\n}\n");
    const foreign_case cases[] = {
        {"flush ruleset", "nft flush ruleset", false},
        {"an nftables.conf of Debian's shape", "nft -f " + quoted(conf), false},
        {"add element", "nft add element ip dravelune exact '{ 6 . 1.2.3.5 . 80 : 5.6.7.8 }'", true},
        {"delete element", "nft delete element ip dravelune exact '{ 6 . 1.2.3.4 . 80 }'", true},
        {"add chain", "nft add chain ip dravelune extra", true},
        {"flush table", "nft flush table ip dravelune", true},
        {"delete table", "nft delete table ip dravelune", true},
    };
    for (const foreign_case &c : cases) {
        int status = 0;
        const std::string said = shell(c.script + " 2>&1", &status);
        if (c.refused) {
            EXPECT_NE(status, 0) << c.what;
            EXPECT_NE(said.find("Operation not permitted"), std::string::npos) << c.what << ": " << said;
        } else {
            EXPECT_EQ(status, 0) << c.what << ": " << said;
        }
        EXPECT_EQ(listing(), two_entries()) << c.what;
    }
    EXPECT_NE(shell("nft list tables"), "table ip dravelune\n") << "the foreign file was not laid beside it";
}

// The keeper makes the record's checks itself, whatever a client sent: an add of an unknown
// protocol is refused with EINVAL, one of TCP accepted.
TEST_F(Keeper, ChecksEveryChangeItself)
{
    add_two();
    EXPECT_EQ(shell(peer("add 99")), "22\n");
    EXPECT_EQ(shell(peer("add -1")), "22\n");
    EXPECT_EQ(listing(), two_entries());
    EXPECT_EQ(shell(peer("add 6")), "0\n");
    EXPECT_NE(listing().find(line("tcp", "9.9.9.9/9", "9.9.9.8/9", 0)), std::string::npos);
    EXPECT_EQ(run({"-C"}).status, 0) << "a clear's record, with no protocol given, is refused";
    EXPECT_EQ(listing(), listing_header + forwarding_line);
}

// A keeper killed without a word leaves its table persisted; the next one adopts it as it is, and
// owns it again, rather than laying its file.
TEST_F(Keeper, KeptTableOutlivesAKilledKeeper)
{
    add_two();
    EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(listing(), two_entries(forwarding_off));
    const std::string forwards = file("forwards", "tcp 9.9.9.9/1 9.9.9.8/2\n");
    ASSERT_TRUE(start_keeper({"--forwards", forwards})) << keeper_log();
    EXPECT_NE(keeper_log().find("velkornd: took the table over, with its 2 entries and counters"), std::string::npos)
        << keeper_log();
    EXPECT_EQ(listing(), two_entries());
    EXPECT_EQ(shell("nft flush ruleset && nft list tables"), "table ip dravelune\n");
    EXPECT_EQ(listing(), two_entries());
}

// 64 runs at once, of both ABIs where the other's build is there, two for each key: exactly one of
// each pair is accepted, and the table is exactly what the accepted ones added.
TEST_F(Keeper, ConcurrentClientsLeaveExactlyTheTableTheirSuccessesDescribe)
{
    std::vector<std::pair<std::string, std::string>> builds = {{tool_path(), DRAVELUNE_NFT_LIBRARY}};
    const fs::path peer_build = VELKORN_PEER_DIR;
    if (fs::exists(peer_build / "velkorn") && fs::exists(peer_build / "libdravelune-nft.so"))
        builds.emplace_back((peer_build / "velkorn").string(), (peer_build / "libdravelune-nft.so").string());
    constexpr int processes = 64;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const auto &b = builds[static_cast<std::size_t>(i) % builds.size()];
        std::vector<std::string> argv = enter();
        const std::string local = "10.1." + std::to_string(i % 32) + ".1/80";
        const std::string remote = "10.2.0." + std::to_string(i / 32 + 1) + "/8080";
        argv.insert(argv.end(),
                    {"env", "LD_PRELOAD=" + preload_list(b.second), b.first, "-A", "-t", local, "-R", remote});
        std::vector<char *> c_argv;
        for (auto &word : argv)
            c_argv.push_back(word.data());
        c_argv.push_back(nullptr);
        const char *asan = getenv("ASAN_OPTIONS");
        std::string asan_env = std::string("ASAN_OPTIONS=") + (asan == nullptr ? "" : asan);
        std::string path = "PATH=/usr/bin:/bin";
        char *const envp[] = {path.data(), asan_env.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, "nsenter", nullptr, nullptr, c_argv.data(), envp), 0);
        children.push_back(pid);
    }
    std::string expected = listing_header;
    std::vector<std::string> winners(32);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < processes; ++i) {
        int status = 0;
        waitpid(children[static_cast<std::size_t>(i)], &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        accepted += code == 0;
        refused += code == 255;
        if (code == 0)
            winners[static_cast<std::size_t>(i % 32)] += "10.2.0." + std::to_string(i / 32 + 1) + "/8080";
    }
    EXPECT_EQ(accepted, 32);
    EXPECT_EQ(refused, 32);
    // The listing's order is by local address: 10.1.0.1, 10.1.1.1, ..., 10.1.31.1.
    for (int k = 0; k < 32; ++k) {
        const std::string local = "10.1." + std::to_string(k) + ".1/80";
        expected += line("tcp", local.c_str(), winners[static_cast<std::size_t>(k)].c_str(), 0);
    }
    EXPECT_EQ(listing(), expected + forwarding_line + not_local);
}

// A hand-run keeper asked to stop takes its table with it.
TEST_F(Keeper, StoppedKeeperLeavesNoTable)
{
    add_two();
    EXPECT_EQ(stop_keeper(SIGTERM), 0) << keeper_log();
    EXPECT_EQ(shell("nft list tables"), "");
}

// The little of a service manager that the keeper uses: a notification socket that takes its
// READY=1 and the descriptors it stores, and hands those to the next keeper as systemd does.
struct service_manager {
    int notify = -1;
    std::string path;
    std::vector<int> stored;

    bool open(const std::string &dir)
    {
        path = dir + "/notify";
        notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return notify >= 0 && bind(notify, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }

    // What the keeper sent until READY=1, its descriptors kept.
    std::string take_messages()
    {
        std::string said;
        for (int i = 0; i < 100 && said.find("READY=1") == std::string::npos; ++i) {
            pollfd p{notify, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char text[1024] = {};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
            iovec data{text, sizeof text - 1};
            msghdr m{};
            m.msg_iov = &data;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            if (recvmsg(notify, &m, MSG_CMSG_CLOEXEC) < 0)
                continue;
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < count; ++k) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                    stored.push_back(fd);
                }
            }
            said += std::string(text) + "\n";
        }
        return said;
    }

    void close_all()
    {
        for (const int fd : stored)
            close(fd);
        stored.clear();
        if (notify >= 0)
            close(notify);
        notify = -1;
    }
};

// Under a service manager the table lives with the socket the manager stores: a keeper killed and
// started again gets it back with every entry and counter, and when the service stops for good,
// with the stored socket closed, the kernel takes the table away.
TEST_F(Keeper, TableGoesWithTheSocketTheServiceManagerStores)
{
    EXPECT_EQ(stop_keeper(), 0);
    service_manager manager;
    file("made", "");
    ASSERT_TRUE(manager.open(dir));
    const std::vector<std::string> notifying = {"env", "NOTIFY_SOCKET=" + manager.path};
    ASSERT_TRUE(start_keeper({}, notifying)) << keeper_log();
    EXPECT_EQ(manager.take_messages(), "FDSTORE=1\nFDNAME=netlink\nREADY=1\n");
    ASSERT_EQ(manager.stored.size(), 1U);
    add_two();
    EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(shell("nft flush ruleset; nft list tables"), "table ip dravelune\n");
    std::vector<std::string> handed = notifying;
    handed.insert(handed.end(),
                  {"LISTEN_FDS=1", "LISTEN_FDNAMES=netlink", "sh", "-c", "LISTEN_PID=$$ exec \"$@\"", "sh"});
    ASSERT_TRUE(start_keeper({}, handed, manager.stored[0])) << keeper_log();
    EXPECT_NE(keeper_log().find("velkornd: took the table back from the previous keeper, with its 2 entries"),
              std::string::npos)
        << keeper_log();
    EXPECT_EQ(manager.take_messages(), "READY=1\n") << "the socket taken back is in the store already";
    EXPECT_EQ(listing(), two_entries());
    EXPECT_EQ(run(add_first).status, 255) << "the table is not the keeper's";
    EXPECT_EQ(stop_keeper(SIGTERM), 0) << keeper_log();
    EXPECT_EQ(shell("nft list tables"), "table ip dravelune\n") << "the stored socket still holds it";
    manager.close_all();
    std::string tables = "?";
    for (int i = 0; i < 100 && !tables.empty(); ++i) {
        tables = shell("nft list tables");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(tables, "");
}

// A shared keeper serves the requests but leaves the table anybody's: other programs write into
// it, a flush of the ruleset takes it away, and it stays when the keeper stops.
TEST_F(Keeper, SharedKeeperLeavesTheTableToEveryone)
{
    EXPECT_EQ(stop_keeper(), 0);
    ASSERT_TRUE(start_keeper({"--shared"})) << keeper_log();
    add_two();
    EXPECT_EQ(shell("nft list table ip dravelune | grep -c 'flags owner'"), "0\n");
    EXPECT_EQ(shell("nft delete element ip dravelune exact '{ 6 . 1.2.3.4 . 80 }' && echo deleted"), "deleted\n");
    EXPECT_EQ(shell("nft flush ruleset && nft list tables"), "");
    add_two();
    EXPECT_EQ(stop_keeper(), 0) << keeper_log();
    EXPECT_EQ(listing(), two_entries(forwarding_off));
}

struct forwards_case {
    const char *what;
    const char *text;
    std::string listed; // empty: the keeper refuses to start
    const char *said;
};

// The file is laid when there is no table to take over; a file with an error is named with its
// line, and nothing is laid.
TEST_F(Keeper, LaysItsForwardsFileOrRefusesItNamingTheLine)
{
    EXPECT_EQ(stop_keeper(), 0);
    const forwards_case cases[] = {
        {"a good file", "# saved\ntcp 1.2.3.4/80 5.6.7.8/800\n",
         listing_header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + forwarding_line, "velkornd: laid 1 entry"},
        {"a bad second line", "tcp 1.2.3.4/80 5.6.7.8/800\ntcp 1.2.3.4/80\n", "", ":2: "},
    };
    for (const forwards_case &c : cases) {
        const std::string path = file("forwards", c.text);
        const bool started = start_keeper({"--forwards", path});
        EXPECT_EQ(started, !c.listed.empty()) << c.what << ": " << keeper_log();
        EXPECT_NE(keeper_log().find(c.said), std::string::npos) << c.what << ": " << keeper_log();
        if (started) {
            EXPECT_EQ(listing(), c.listed) << c.what;
            EXPECT_EQ(stop_keeper(), 0) << c.what;
        } else {
            EXPECT_EQ(shell("nft list tables"), "") << c.what;
        }
    }
    ASSERT_TRUE(start_keeper());
}

// A table of that name that the store did not make is somebody else's: the keeper names it and
// leaves it alone.
TEST_F(Keeper, RefusesToStartOverATableNotOurs)
{
    EXPECT_EQ(stop_keeper(), 0);
    ASSERT_EQ(shell("nft add table ip dravelune && nft add chain ip dravelune mine && echo ok"), "ok\n");
    EXPECT_FALSE(start_keeper());
    EXPECT_NE(keeper_log().find("table ip dravelune"), std::string::npos) << keeper_log();
    EXPECT_EQ(shell("nft list table ip dravelune | grep -c 'chain mine'"), "1\n");
}

// A table that lost its comment in a ruleset loaded back (nft 1.0.6's JSON prints none) is still
// ours by its rules' mark: the keeper takes it over, owned and marked again, with its entries.
TEST_F(Keeper, TakesOverATableLoadedBackWithoutItsComment)
{
    EXPECT_EQ(stop_keeper(), 0);
    add_two();
    int status = -1;
    shell("f=$(mktemp) && nft list ruleset | sed '/^\\tcomment /d' > $f && nft flush ruleset && nft -f $f; s=$?; "
          "rm -f $f; exit $s",
          &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(listing(), two_entries(forwarding_off) + damaged_rules);
    ASSERT_TRUE(start_keeper()) << keeper_log();
    EXPECT_EQ(listing(), two_entries());
    EXPECT_EQ(shell("nft list table ip dravelune | grep -cP '^\\tcomment \"velkorn forwarding table\"$'"), "1\n");
    EXPECT_NE(shell("nft delete table ip dravelune 2>&1").find("Operation not permitted"), std::string::npos);
}

struct squatter_case {
    const char *what;
    std::vector<std::string> prefix; // the squatter's
    const char *mode;
    const char *wait_ms;
    int status; // velkorn -A's
    const char *err;
};

// A root process that binds the keeper's name first is believed; one that does not answer makes
// the request fail within the bound, the keeper named as the cause.
TEST_F(Keeper, WaitsForNoKeeperForever)
{
    EXPECT_EQ(stop_keeper(), 0);
    const squatter_case cases[] = {
        {"root, mute",
         {},
         "mute",
         "300",
         1,
         "velkorn: cannot reach the keeper: Connection timed out\nvelkorn: socket creation failed: Connection timed "
         "out\n"},
    };
    for (const squatter_case &c : cases) {
        std::string prefix;
        for (const auto &word : c.prefix)
            prefix += word + " ";
        const std::string out = file("squatter", "");
        const std::vector<std::string> said =
            lines_of(shell(prefix + peer(std::string("squat ") + c.mode) + " >" + out +
                           " 2>&1 & echo $!; for i in $(seq 100); "
                           "do grep -q bound " +
                           out + " && break; sleep 0.05; done; cat " + out));
        ASSERT_EQ(said.size(), 2U) << c.what;
        EXPECT_EQ(said[1], "bound") << c.what;
        squatter = std::stoi(said[0]);
        EXPECT_FALSE(start_keeper()) << c.what;
        EXPECT_NE(keeper_log().find("another keeper already listens"), std::string::npos) << keeper_log();
        const auto begin = std::chrono::steady_clock::now();
        const run_result r = run(add_first, {"env", std::string("DRAVELUNE_KEEPER_WAIT=") + c.wait_ms});
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_LT(took, std::chrono::seconds(5)) << c.what;
        end_squatter();
        if (c.status == 0) {
            EXPECT_EQ(listing(), listing_header + line("tcp", "1.2.3.4/80", "5.6.7.8/800", 0) + forwarding_off)
                << "the squatter's forged listing was believed";
            ASSERT_EQ(run({"-C"}).status, 0);
        }
    }
    ASSERT_TRUE(start_keeper()) << keeper_log();
}

// Saved entries number from to from + count - 1, up to as many as the store holds.
std::string full_table(std::size_t count, std::size_t from = 0)
{
    std::string text;
    for (std::size_t i = from; i < from + count; ++i)
        text += "tcp 10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1/" +
                std::to_string(1000 + i / 62500) + " 10.200.0.1/80\n";
    return text;
}

// Clients that send what is no request, more than a request may be, nothing at all, or do not read a
// large answer, are each cut off within the keeper's limit, while the others are served at once.
TEST_F(Keeper, CutsOffBadClientsWithoutSlowingTheOthers)
{
    // A listing of 5,000 entries is larger than a socket's buffer, so an unread one stalls.
    const std::string table = file("table", full_table(5000));
    ASSERT_EQ(run_program("velkorn-restore", {table}).status, 0);
    const auto round = [&] {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(run({"-A", "-t", "9.9.9.9/9", "-R", "9.9.9.8/9"}).status, 0);
        EXPECT_EQ(run({"-D", "-t", "9.9.9.9/9"}).status, 0);
        return std::chrono::steady_clock::now() - begin;
    };
    // A keeper held up by any of them would take its limit of 5 s, and more; a busy machine, less.
    const auto bound = round() * 2 + std::chrono::milliseconds(2500);
    const std::string outputs = dir + "/bad";
    fs::create_directory(outputs);
    const std::string script = "for kind in garbage oversized silent unread; do for i in 1 2 3 4 5 6; do " +
                               peer("$kind") + " >" + outputs + "/$kind.$i 2>&1 & done; done; wait";
    std::string done;
    std::thread bad([&] { done = shell(script + "; cat " + outputs + "/* | sort | uniq -c"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Under a wrapper the unread clients' listings of the whole table, which the keeper carries out
    // as it should, take seconds themselves: there only the cut-offs are checked.
    for (int i = 0; i < 3; ++i) {
        const auto took = round();
        if (!tool_is_wrapped()) {
            EXPECT_LT(took, bound) << "round " << i;
        }
    }
    bad.join();
    EXPECT_EQ(done, "     24 cut\n");
    EXPECT_EQ(kill(keeper, 0), 0) << "the keeper ended";
    EXPECT_NE(run({"-L"}).out.find(line("tcp", "10.0.0.1/1000", "10.200.0.1/80", 0)), std::string::npos);
}

// While two tables are restored in turn, every save shows one of them whole.
TEST_F(Keeper, SavesOnlyTablesThatExisted)
{
    const std::string first = full_table(300);
    const std::string second = full_table(300, 150);
    const std::string files[] = {file("first", first), file("second", second)};
    std::thread restores([&] {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(run_program("velkorn-restore", {files[i % 2]}).status, 0);
    });
    int whole = 0;
    for (int i = 0; i < 20; ++i) {
        const run_result save = run_program("velkorn-save", {});
        EXPECT_EQ(save.status, 0);
        // The entries after the comment lines that velkorn-save begins with.
        std::size_t body = 0;
        while (body < save.out.size() && save.out[body] == '#')
            body = std::min(save.out.find('\n', body), save.out.size() - 1) + 1;
        const std::string table = save.out.substr(body);
        whole += table.empty() || table == first || table == second;
    }
    restores.join();
    EXPECT_EQ(whole, 20);
}

std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(name + ":", 0) == 0)
            return l.substr(name.size() + 1);
    }
    return "";
}

std::size_t descriptors(pid_t pid)
{
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_measured = false; // the sanitizer keeps freed memory in quarantine
#else
constexpr bool memory_measured = true;
#endif

// The keeper's descriptors once its last clients are gone: the count when it has stayed the same
// over a quarter of a second, or at the bound of 20 s, which a loaded machine is given to close them.
std::size_t settled_descriptors(pid_t pid)
{
    std::size_t count = descriptors(pid);
    int same = 0;
    for (int i = 0; i < 1000 && same < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = descriptors(pid);
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

// Thousands of requests leave the keeper with the descriptors and about the memory it had (where
// neither a wrapper's nor a sanitizer's memory is what would be measured), each counted once the
// connections of the requests before it have closed.
TEST_F(Keeper, StaysFlatOverThousandsOfRequests)
{
    add_two();
    const auto requests = [&](int listings, int changes) {
        ASSERT_EQ(shell(peer("requests " + std::to_string(listings))), std::to_string(listings) + "\n");
        for (int i = 0; i < changes; ++i)
            ASSERT_EQ(run(add_first).status, 255);
    };
    requests(300, 20);
    const std::size_t fds = settled_descriptors(keeper);
    const long rss = std::stol(status_field(keeper, "VmRSS"));
    requests(3000, 50);
    EXPECT_EQ(settled_descriptors(keeper), fds);
    if (memory_measured && !tool_is_wrapped()) {
        EXPECT_LE(std::stol(status_field(keeper, "VmRSS")) - rss, 256) << "kB";
    }
}

// Changes commit while another program commits between them, at ten entries and at a full table,
// which stays whole: the keeper reads its own table, not the ruleset another program changed. What
// a change costs at either size is bench/netfilter's figure, so the runs that carry the whole table
// are given two minutes rather than the default 10 s, which a keeper under valgrind on a loaded
// machine can take for it.
TEST_F(Keeper, ChangesCommitBesideOtherWritersAtTenAndAFullTable)
{
    const std::vector<std::string> patient = {"env", "DRAVELUNE_KEEPER_WAIT=120000"};
    for (const std::size_t entries : {std::size_t{10}, std::size_t{16383}}) {
        const std::string saved = full_table(entries);
        const run_result restored = run_program("velkorn-restore", {file("table", saved)}, "", patient);
        ASSERT_EQ(restored.status, 0) << entries << ": " << restored.err;
        for (int i = 0; i < 5; ++i) {
            const std::string other = "other" + std::to_string(i);
            ASSERT_EQ(shell("nft add table ip " + other + " && echo ok"), "ok\n");
            EXPECT_EQ(run({"-A", "-t", "9.9.9.9/9", "-R", "9.9.9.8/9"}).status, 0) << entries << " entries";
            EXPECT_NE(listing().find(line("tcp", "9.9.9.9/9", "9.9.9.8/9", 0)), std::string::npos)
                << entries << " entries";
            ASSERT_EQ(shell("nft delete table ip " + other + " && echo ok"), "ok\n");
            EXPECT_EQ(run({"-D", "-t", "9.9.9.9/9"}).status, 0) << entries << " entries";
        }
        const run_result save = run_program("velkorn-save", {}, "", patient);
        EXPECT_EQ(save.status, 0) << save.err;
        EXPECT_EQ(save.out.substr(save.out.find("\ntcp ") + 1), saved) << entries << " entries";
    }
}

// The objects that a run loads, as the dynamic loader tells them (LD_DEBUG=files): whether any of
// them is the netfilter store's module or a netfilter library.
bool loads_netfilter(const run_result &r)
{
    for (const char *name : {"dravelune-nft-store.so", "libnftnl.so", "libmnl.so", "libnetfilter_conntrack.so"}) {
        if (r.err.find(name) != std::string::npos)
            return true;
    }
    return false;
}

// A run that the keeper serves loads no netfilter library, neither through the facility nor through
// velkorn-save and velkorn-restore; once the keeper is gone, the same runs load the store's module.
TEST_F(Keeper, ServedRunsLoadNoNetfilterLibrary)
{
    if (tool_is_wrapped())
        GTEST_SKIP() << "the wrapper's own loader answers LD_DEBUG";
    const std::vector<std::string> traced = {"env", "LD_DEBUG=files"};
    const std::string saved = file("table", save_header + "tcp 1.2.3.4/80 5.6.7.8/800\n");
    for (const bool served : {true, false}) {
        if (!served) {
            ASSERT_EQ(stop_keeper(), 0) << keeper_log();
        }
        const run_result runs[] = {run(add_second, traced), run({"-L"}, traced),
                                   run_program("velkorn-restore", {saved}, "", traced),
                                   run_program("velkorn-save", {}, "", traced)};
        for (const run_result &r : runs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("file="), std::string::npos) << "no trace of the loader: " << r.err;
            EXPECT_EQ(loads_netfilter(r), !served) << (served ? "served" : "unserved") << "\n" << r.err;
        }
    }
}

} // namespace
