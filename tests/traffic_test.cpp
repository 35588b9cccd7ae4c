// SPDX-License-Identifier: GPL-2.0-or-later
// Real traffic through entries that velkorn makes with the netfilter facility, in namespaces of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "echo.hpp"
#include "run_tool.hpp"

// The whole run takes place in a user and network namespace of its own, made
// in main: client, forwarding host and server are namespaces nested in it,
// joined by veth pairs, so every address below exists only there.
//
//   client 198.18.1.2 -- 198.18.1.1, .1.3 forwarder 198.18.2.1 -- 198.18.2.2 server
//
// The server has no route back to the client's network.

namespace {

const char *const forwarder_address = "198.18.1.1";
const char *const forwarder_second_address = "198.18.1.3";
const char *const forwarder_server_side = "198.18.2.1";
const char *const server_address = "198.18.2.2";
// An echo reply begins with the port that served it, so entries aimed at 7000 and at 7001 can be
// told apart by the answer alone.
constexpr unsigned short first_server_port = 7000;
constexpr unsigned short second_server_port = 7001;
// An answer that is due is waited for as an event, with room for a loaded machine; one that must
// not come is waited for over a fixed window.
constexpr int reply_ms = 10000;
// Used for the probes sent before an entry exists. It bounds the wait for a reply only:
// exchange_once still connects with reply_ms.
constexpr int no_reply_ms = 1000;
// How long a flow that should have been cut is watched. A longer window makes a late reply harder
// to miss but adds its full length to each check that expects silence.
constexpr int silence_ms = 300;

enum class host { client, forwarder, server };

// Descriptors of the network namespaces, -1 until made. They stay open for the whole run: a
// descriptor keeps its namespace alive while no process is in it, and ns_path names a namespace
// through its descriptor's number.
struct topology {
    int outer = -1;
    int client = -1;
    int forwarder = -1;
    int server = -1;
};
// main fills outer before the tests run, and build_topology the other three. in_ns and new_ns go
// back to outer, so neither may be called before main has opened it.
topology namespaces;

// Gives the descriptor to pass to in_ns. It is -1 before build_topology has made the namespace,
// and in_ns then aborts.
int ns_of(host h)
{
    return h == host::client ? namespaces.client : h == host::forwarder ? namespaces.forwarder : namespaces.server;
}

// Runs f with the calling thread in the given network namespace: sockets it
// makes and processes it spawns belong there.
template <typename F> auto in_ns(int ns, F f)
{
    // setns moves the calling thread alone, so the echo server's thread is not disturbed. The
    // process aborts on failure because going on would make sockets or change settings in the
    // wrong namespace.
    if (setns(ns, CLONE_NEWNET) != 0)
        std::abort();
    // The destructor runs after f's result has been formed and also when f throws, so the thread
    // is back in the outer namespace on each way out. A destructor must not throw, which leaves
    // abort as the way to stop if the return fails.
    struct back {
        ~back()
        {
            if (setns(namespaces.outer, CLONE_NEWNET) != 0)
                std::abort();
        }
    } restore;
    return f();
}

// Makes a network namespace by moving the calling thread into a fresh one, opening a descriptor to
// it and moving back. Returns -1 when the namespace cannot be made or opened; in both cases the
// thread ends up in the outer namespace.
int new_ns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return -1;
    // The descriptor has to be opened before the thread leaves, since the new namespace would
    // otherwise have nothing to keep it alive. thread-self is used because a network namespace
    // belongs to a thread, not to the whole process.
    const int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(namespaces.outer, CLONE_NEWNET) != 0)
        std::abort();
    return fd;
}

// Names a namespace for another program, such as /proc/1234/fd/5 for descriptor 5 of process 1234.
// The process id is spelled out because /proc/self would mean the helper itself, which does not
// inherit these close-on-exec descriptors.
std::string ns_path(int fd)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Runs a helper program (ip, conntrack) and returns its standard output, or
// "FAILED" with its status.
std::string run_program(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // posix_spawnp wants pointers to writable characters, so the arguments are copied. The copy
    // must stay unchanged until the spawn, as argv points into its strings.
    std::vector<std::string> words = args;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    // With close-on-exec the child keeps neither end under its own number; the dup2 below gives it
    // the write end as standard output, and a descriptor made by dup2 stays open over the exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        return "FAILED pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // The helper's environment holds PATH alone, so a preload or a locale set for the test itself
    // does not change what the helper does or prints.
    char *env[] = {path, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the read loop: while it is open, read
    // never reports the end of the output and the loop would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The output is drained before waitpid. A helper that writes more than the pipe holds would
    // otherwise block on its write while the parent waited for it to end.
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // A failed spawn, an end by a signal and a non-zero exit all give the FAILED text. The number
    // in it is the raw wait status, so a helper that exits with 1 shows as 256 on Linux. Whatever
    // the helper had printed is dropped.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "FAILED " + args[0] + " status " + std::to_string(status);
    return text;
}

// Runs one ip command in a host's namespace and throws when it fails. The command is split at
// blanks, so no single argument can contain one. Topology::SetUp turns an exception from here into
// a test failure.
void ip(host h, const std::string &command)
{
    std::vector<std::string> args = {"ip"};
    std::istringstream words(command);
    for (std::string word; words >> word;)
        args.push_back(word);
    const std::string result = in_ns(ns_of(h), [&] { return run_program(args); });
    if (result.rfind("FAILED", 0) == 0)
        throw std::runtime_error("ip " + command + ": " + result);
}

// Runs the tool once on the forwarder with the netfilter library preloaded. DRAVELUNE_NFT_LIBRARY
// has to be a string literal, since the preprocessor's output joins it directly to "LD_PRELOAD=".
// A restore sets no such variable.
run_result velkorn(const std::vector<std::string> &args)
{
    run_options options;
    options.env = {"LD_PRELOAD=" DRAVELUNE_NFT_LIBRARY};
    return in_ns(namespaces.forwarder, [&] { return run_tool(args, options); });
}

// velkorn-restore of this build on the forwarder, of a saved table with these lines.
run_result restore(const std::string &saved)
{
    // The process id in the name keeps two runs of this program on one machine from writing over
    // each other's saved table.
    const std::string file = ::testing::TempDir() + "velkorn-traffic-" + std::to_string(getpid());
    // The stream is a temporary that is closed at the end of this statement, so the text is on its
    // way to the file system before the program below opens the file.
    std::ofstream(file) << saved;
    run_options options;
    // velkorn-restore is expected in the same directory as the tool, which ties both programs to
    // one build.
    options.program = (std::filesystem::path(tool_path()).parent_path() / "velkorn-restore").string();
    const run_result r = in_ns(namespaces.forwarder, [&] { return run_tool({file}, options); });
    std::remove(file.c_str());
    return r;
}

// With --keeper on the command line the whole run is served by velkornd on the forwarder.
bool keeper_asked = false;

bool with_keeper()
{
    return keeper_asked;
}

// Process id of the running velkornd, or -1 when there is none. stop_keeper may be called only
// while it is a real id: kill with -1 addresses every process the caller may signal.
pid_t keeper = -1;
// Collects standard output and standard error of each keeper started in this run, one after the
// other. start_keeper reads it to learn that the keeper is ready, and Topology::TearDown removes
// it.
const std::string keeper_log = ::testing::TempDir() + "velkornd-traffic-" + std::to_string(getpid());

// Starts velkornd on the forwarder: true once it says it keeps the table, within 30 s.
bool start_keeper()
{
    std::string program = (std::filesystem::path(tool_path()).parent_path() / "velkornd").string();
    // A keeper whose test is ended (a time-out, say) goes with it.
    std::vector<std::string> words{"setpriv", "--pdeathsig", "KILL"};
    // VELKORN_TEST_WRAPPER may name a program, with arguments split at blanks, to run velkornd
    // under. Its words go between setpriv and velkornd, so that the death signal is set up before
    // the wrapper starts.
    std::istringstream wrapper(getenv("VELKORN_TEST_WRAPPER") == nullptr ? "" : getenv("VELKORN_TEST_WRAPPER"));
    for (std::string w; wrapper >> w;)
        words.push_back(w);
    words.push_back(program);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Reads the whole log afresh at each call. A log that does not exist yet gives an empty
    // string, which is what the first start begins with.
    const auto said = [] {
        std::ifstream in(keeper_log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The log is shared by successive keepers, so the search starts where it ended before this
    // spawn. If an earlier keeper left 400 bytes with the ready line among them, only text from
    // offset 400 on counts for the new one.
    const std::size_t before = said().size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps the earlier output in place; truncating the file would make the remembered
    // offset point past the new keeper's text. The next action sends standard error to the same
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, keeper_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = in_ns(namespaces.forwarder,
                              [&] { return posix_spawnp(&keeper, argv[0], &actions, nullptr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&actions);
    bool ended = spawned != 0;
    // 3000 rounds of 10 ms make the 30 s. The log is looked at before the process, so a ready line
    // is accepted as soon as it is there.
    for (int i = 0; !ended && i < 3000; ++i) {
        if (said().find("velkornd: keeps the table", before) != std::string::npos)
            return true;
        // WNOHANG keeps this a poll. When the keeper has ended, this call also reaps it, and the
        // flag then stops the code below from signalling an id that is no longer the keeper's.
        ended = waitpid(keeper, nullptr, WNOHANG) == keeper;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A keeper that is alive but never said it was ready is killed and reaped, so that a failed
    // start leaves no process behind. Setting the id to -1 afterwards tells Topology::TearDown
    // that there is nothing to stop.
    if (!ended && kill(keeper, SIGKILL) == 0)
        (void)waitpid(keeper, nullptr, 0);
    keeper = -1;
    return false;
}

// The keeper's exit status, or 128 + the signal that ended it.
int stop_keeper(int signal)
{
    // The wait has no time limit, so a keeper that ignores the signal holds up the run. SIGKILL
    // gives 128 + 9 = 137; a keeper that handles SIGTERM and exits normally gives its own status.
    int status = 0;
    kill(keeper, signal);
    waitpid(keeper, &status, 0);
    keeper = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counters of the echo services, the first for server port 7000 and the second for 7001, TCP and
// UDP together. The server's thread updates them while the tests read them.
echo_stats first_stats;
echo_stats second_stats;
echo_stats local_stats;
// A service of the forwarder's own, on its loopback address only.
constexpr unsigned short local_service_port = 8086;
// Tells the echo server's thread to finish. Topology::TearDown sets it before it joins the thread.
std::atomic<bool> stop_server{false};
std::thread server_thread;

// Forwarding is the administrator's to turn on; here that is the test.
void set_forwarding(bool on)
{
    // Files below /proc/sys/net show the network namespace of the thread that opens them, so the
    // file has to be opened inside in_ns or another namespace's setting would change.
    const bool written = in_ns(namespaces.forwarder, [on] {
        std::ofstream setting("/proc/sys/net/ipv4/ip_forward");
        setting << (on ? "1\n" : "0\n");
        // The stream buffers what is written, so a refusal by the kernel shows up only when it is
        // flushed. Closing first makes the fail() below cover the write itself.
        setting.close();
        return !setting.fail();
    });
    if (!written)
        throw std::runtime_error("cannot set forwarding in the forwarder's namespace");
}

// The kernel makes a link operationally up a while after `ip link set up`: up to a second later
// for a veth end whose peer has its index, later still when the machine is busy. Until then the
// link drops what is sent on it, and a lost first ARP request is sent again only after a second,
// as long as a probe waits for its answer.
void wait_until_links_are_up()
{
    // Both ends of both veth pairs, each to be asked for in the namespace that holds it. One end
    // being up says nothing certain about the moment the other end is.
    const std::vector<std::pair<host, std::string>> links = {
        {host::client, "c"}, {host::forwarder, "fc"}, {host::forwarder, "fs"}, {host::server, "s"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::size_t up = 0;
        for (const auto &link : links) {
            const std::string shown = in_ns(ns_of(link.first), [&] {
                return run_program({"ip", "-o", "link", "show", "dev", link.second});
            });
            // With -o a link is printed on one line that holds its state. A failed ip gives a
            // FAILED text without this word and so counts as not up yet; it is tried again until
            // the deadline.
            if (shown.find(" state UP ") != std::string::npos)
                ++up;
        }
        // All four links must be up in the same pass, because the count starts from zero each
        // time. The deadline is tested after a pass, so the links are looked at once at least.
        if (up == links.size())
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the veth links are not up within 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Builds the network in the order its parts depend on: namespaces, the links between them,
// addresses and routes, then the echo sockets, and last the thread that serves them. It throws at
// the first part that fails, before the thread is started.
void build_topology()
{
    namespaces.client = new_ns();
    namespaces.forwarder = new_ns();
    namespaces.server = new_ns();
    if (namespaces.client < 0 || namespaces.forwarder < 0 || namespaces.server < 0)
        throw std::runtime_error("cannot make the nested network namespaces");
    // The far end of each pair is created directly in the other host's namespace: fc stays on the
    // forwarder while c appears on the client.
    ip(host::forwarder, "link add fc type veth peer name c netns " + ns_path(namespaces.client));
    ip(host::forwarder, "link add fs type veth peer name s netns " + ns_path(namespaces.server));
    for (const host h : {host::client, host::forwarder, host::server})
        ip(h, "link set lo up");
    ip(host::client, "addr add 198.18.1.2/24 dev c");
    ip(host::client, "link set c up");
    // The client reaches the server's network through the forwarder, but the server gets no route
    // back. Unless a case adds that route, an answer can reach the client only when the forwarder
    // has put its own address on the connection.
    ip(host::client, "route add default via 198.18.1.1");
    ip(host::forwarder, "addr add 198.18.1.1/24 dev fc");
    ip(host::forwarder, "addr add 198.18.1.3/24 dev fc");
    ip(host::forwarder, "addr add 198.18.2.1/24 dev fs");
    ip(host::forwarder, "link set fc up");
    ip(host::forwarder, "link set fs up");
    ip(host::server, "addr add 198.18.2.2/24 dev s");
    ip(host::server, "link set s up");
    wait_until_links_are_up();
    std::vector<echo_port> ports;
    // A socket stays in the namespace it was created in, so one thread can later serve the
    // server's sockets and the forwarder's together without changing namespace.
    in_ns(namespaces.server, [&] {
        ports.push_back(echo_bind(server_address, first_server_port, &first_stats));
        ports.push_back(echo_bind(server_address, second_server_port, &second_stats));
        return 0;
    });
    in_ns(namespaces.forwarder, [&] {
        ports.push_back(echo_bind("127.0.0.1", local_service_port, &local_stats));
        return 0;
    });
    for (const auto &port : ports) {
        if (port.tcp_listener < 0 || port.udp < 0)
            throw std::runtime_error("cannot bind the echo server");
    }
    // The lambda holds its own copy of the ports because the vector ends with this function. The
    // descriptors in the copy are the ones bound above.
    server_thread = std::thread([ports] { echo_serve(ports, stop_server, 120); });
}

// One connection to try and the service that should answer it. The field reaches is not used to
// connect; it takes part in the expected reply only.
struct probe {
    host from;
    int type; // SOCK_STREAM or SOCK_DGRAM
    const char *address;
    unsigned short port;
    unsigned short reaches; // the server port that answers
};

// The socket belongs to the host's namespace from its creation, so the caller can go on using it
// from the outer namespace and needs no in_ns for later exchanges. The caller closes it.
int connect_from(host h, int type, const std::string &address, unsigned short port, int timeout_ms = reply_ms)
{
    return in_ns(ns_of(h), [&] { return echo_connect(type, address, port, timeout_ms); });
}

// The reply to one message through a new connection, empty when none came.
std::string exchange_once(const probe &p, const std::string &message, int wait_ms = reply_ms)
{
    // A refused or timed-out connect and a missing reply both give the empty string. Each call
    // opens a new socket, so each is a new flow to the forwarder: three calls through a UDP entry
    // raise its listed count by three.
    const int fd = connect_from(p.from, p.type, p.address, p.port);
    if (fd < 0)
        return "";
    std::string reply = echo_exchange(fd, message, wait_ms);
    close(fd);
    return reply;
}

std::string expected_reply(unsigned short server_port, const std::string &message)
{
    return std::to_string(server_port) + " " + forwarder_server_side + " " + message;
}

// The number in the listing's last column on the line of this entry.
std::string listed_count(const std::string &listing, const std::string &proto, const std::string &local)
{
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string p;
        std::string l;
        fields >> p >> l;
        if (p == proto && l == local) {
            std::string last;
            for (std::string field; fields >> field;)
                last = field;
            return last;
        }
    }
    // This text can never equal an expected number, so a missing entry fails the comparison and
    // the failure message says which line was looked for.
    return "(no line for " + proto + " " + local + ")";
}

// The one topology of the run, shared by every case.
class Topology : public ::testing::Environment {
public:
    void SetUp() override
    {
        // An exception is turned into a fatal failure here. GoogleTest then runs none of the tests
        // but still calls TearDown, which is why TearDown checks what was really started.
        try {
            build_topology();
        } catch (const std::exception &e) {
            FAIL() << e.what();
        }
        // The keeper comes last because it is spawned in the forwarder's namespace, which exists
        // only after build_topology.
        if (with_keeper()) {
            ASSERT_TRUE(start_keeper()) << "velkornd did not start: see " << keeper_log;
        }
    }
    void TearDown() override
    {
        // The id is -1 without --keeper and after a restart that failed, and then there is nothing
        // to stop. Otherwise an ordinary stop has to end with status 0.
        if (keeper > 0) {
            EXPECT_EQ(stop_keeper(SIGTERM), 0) << "see " << keeper_log;
        }
        std::remove(keeper_log.c_str());
        // The flag comes before the join, which would otherwise wait for a server that has not
        // been told to stop. The thread has to be joined, as destroying a joinable std::thread
        // ends the program.
        stop_server = true;
        if (server_thread.joinable())
            server_thread.join();
    }
};

// Gives each test the same start on the shared topology: forwarding on, the counters of both
// server ports at zero, and no entries, because the test before cleared them. A fixture that
// overrides TearDown calls this one last, after taking away its own rules and routes.
class Traffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set again for each test because a Forwarding case may have turned it off.
        set_forwarding(true);
        // Tests wait for highest_sequence to reach a small number and compare it with what their
        // own stream sent, so a value left by an earlier stream would satisfy or break them
        // wrongly.
        for (echo_stats *stats : {&first_stats, &second_stats}) {
            stats->messages = 0;
            stats->highest_sequence = 0;
        }
    }
    void TearDown() override { velkorn({"-C"}); }

    // Runs the tool with any arguments and expects success; one case passes a -D through it. A
    // failed ASSERT_EQ leaves this function alone, so the calling test is marked as failed but
    // runs on.
    static void add(const std::vector<std::string> &args)
    {
        const run_result r = velkorn(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// The entries are velkorn command lines run in order, the probes are then made in order, and the
// counts are compared with the listing at the end. Each probe adds one to the count of the entry
// that carries it.
struct forward_case {
    const char *name;
    std::vector<std::vector<std::string>> entries;
    std::vector<probe> probes;
    std::vector<std::vector<std::string>> counts; // protocol, local endpoint, connections listed
    bool forwarding = true;                       // net.ipv4.ip_forward on the forwarder
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the
// bytes of the struct.
void PrintTo(const forward_case &c, std::ostream *out)
{
    *out << c.name;
}

class Forwarding : public Traffic, public ::testing::WithParamInterface<forward_case> {};

TEST_P(Forwarding, CarriesEchoesToTheServerAsTheForwarder)
{
    const forward_case &c = GetParam();
    set_forwarding(c.forwarding);
    // Shows that nothing answers on these addresses and ports by itself, so a later reply is due
    // to the entries. These attempts do not disturb the counts checked below, as the entries are
    // not there yet.
    for (const probe &p : c.probes)
        ASSERT_EQ(exchange_once(p, "before", no_reply_ms), "")
            << "answered without an entry: " << p.address << ":" << p.port;
    for (const auto &entry : c.entries)
        add(entry);
    int n = 0;
    for (const probe &p : c.probes) {
        // The number makes each message differ, so a reply to an earlier probe cannot pass for the
        // answer to this one.
        const std::string message = "message " + std::to_string(++n);
        EXPECT_EQ(exchange_once(p, message), expected_reply(p.reaches, message))
            << "through " << p.address << ":" << p.port;
    }
    const run_result listing = velkorn({"-L"});
    ASSERT_EQ(listing.status, 0);
    for (const auto &count : c.counts)
        EXPECT_EQ(listed_count(listing.out, count[0], count[1]), count[2]) << listing.out;
}

// The pair of entries that several tests share: the same local address and port, once for TCP and
// once for UDP, both forwarded to server port 7000.
const std::vector<std::string> tcp_exact = {"-A", "-t", "198.18.1.1/8080", "-R", "198.18.2.2/7000"};
const std::vector<std::string> udp_exact = {"-A", "-u", "198.18.1.1/8080", "-R", "198.18.2.2/7000"};

INSTANTIATE_TEST_SUITE_P(
    Traffic, Forwarding,
    ::testing::Values(forward_case{"TcpToAnExactAddress",
                                   {tcp_exact},
                                   {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port},
                                    {host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port}},
                                   {{"tcp", "198.18.1.1/8080", "2"}}},
                      forward_case{"UdpToAnExactAddress",
                                   {udp_exact},
                                   {{host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port},
                                    {host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port},
                                    {host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port}},
                                   {{"udp", "198.18.1.1/8080", "3"}}},
                      forward_case{"TcpAndUdpToAnyLocalAddress",
                                   {{"-A", "-t", "0.0.0.0/8081", "-R", "198.18.2.2/7001"},
                                    {"-A", "-u", "0.0.0.0/8081", "-R", "198.18.2.2/7000"}},
                                   {{host::client, SOCK_STREAM, forwarder_address, 8081, second_server_port},
                                    {host::client, SOCK_STREAM, forwarder_second_address, 8081, second_server_port},
                                    {host::client, SOCK_DGRAM, forwarder_second_address, 8081, first_server_port}},
                                   {{"tcp", "0.0.0.0/8081", "2"}, {"udp", "0.0.0.0/8081", "1"}}},
                      forward_case{"ExactAddressBeforeAnyAddress",
                                   {{"-A", "-t", "0.0.0.0/8082", "-R", "198.18.2.2/7001"},
                                    {"-A", "-t", "198.18.1.1/8082", "-R", "198.18.2.2/7000"}},
                                   {{host::client, SOCK_STREAM, forwarder_address, 8082, first_server_port},
                                    {host::client, SOCK_STREAM, forwarder_second_address, 8082, second_server_port}},
                                   {{"tcp", "198.18.1.1/8082", "1"}, {"tcp", "0.0.0.0/8082", "1"}}},
                      forward_case{"WildcardEntryDeletedAndAddedAgain",
                                   {{"-A", "-t", "0.0.0.0/8092", "-R", "198.18.2.2/7000"},
                                    {"-D", "-t", "0.0.0.0/8092"},
                                    {"-A", "-t", "0.0.0.0/8092", "-R", "198.18.2.2/7001"}},
                                   {{host::client, SOCK_STREAM, forwarder_address, 8092, second_server_port}},
                                   {{"tcp", "0.0.0.0/8092", "1"}}},
                      forward_case{"ConnectionsMadeOnTheForwarderItselfWithoutIpForward",
                                   {tcp_exact, udp_exact},
                                   {{host::forwarder, SOCK_STREAM, forwarder_address, 8080, first_server_port},
                                    {host::forwarder, SOCK_DGRAM, forwarder_address, 8080, first_server_port}},
                                   {{"tcp", "198.18.1.1/8080", "1"}, {"udp", "198.18.1.1/8080", "1"}},
                                   false}),
    [](const ::testing::TestParamInfo<forward_case> &info) { return std::string(info.param.name); });

// A keeper killed and started again takes its persisted table over: a TCP connection through an
// entry goes on, and new ones are forwarded as before.
TEST_F(Traffic, ConnectionThroughAnEntryOutlivesARestartOfTheKeeper)
{
    if (!with_keeper())
        GTEST_SKIP() << "served by velkornd only";
    add(tcp_exact);
    const probe p{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port};
    const int fd = connect_from(p.from, p.type, p.address, p.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echo_exchange(fd, "before", reply_ms), expected_reply(first_server_port, "before"));
    // SIGKILL gives the keeper no chance to tidy up, so its table and the connection's tracking
    // have to survive on their own. The exchange that follows runs while no keeper is there at
    // all.
    EXPECT_EQ(stop_keeper(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(echo_exchange(fd, "between", reply_ms), expected_reply(first_server_port, "between"));
    ASSERT_TRUE(start_keeper()) << "see " << keeper_log;
    EXPECT_EQ(echo_exchange(fd, "after", reply_ms), expected_reply(first_server_port, "after"));
    close(fd);
    EXPECT_EQ(exchange_once(p, "new"), expected_reply(first_server_port, "new"));
    // One for the connection opened before the kill and one for the new one: the restarted keeper
    // has gone on from the old count and did not begin at zero.
    EXPECT_EQ(listed_count(velkorn({"-L"}).out, "tcp", "198.18.1.1/8080"), "2");
}

std::string tracked_flow_id(int type, unsigned short sport, unsigned short dport);

// A keeper run by hand and asked to stop takes its table away, and its entries' connections with
// it: an established connection through an entry is forwarded no more.
TEST_F(Traffic, KeeperStoppedByHandEndsItsEntriesConnections)
{
    if (!with_keeper())
        GTEST_SKIP() << "served by velkornd only";
    add(tcp_exact);
    const int fd = connect_from(host::client, SOCK_STREAM, forwarder_address, 8080);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echo_exchange(fd, "before", reply_ms), expected_reply(first_server_port, "before"));
    // Makes sure the flow is found while it is alive. Without this, the empty result expected at
    // the end could also come from a lookup that never works.
    ASSERT_NE(tracked_flow_id(SOCK_STREAM, local_port(fd), 8080), "");
    const long received = first_stats.messages;
    EXPECT_EQ(stop_keeper(SIGTERM), 0) << "see " << keeper_log;
    // No reply alone might mean that just the way back was cut. The unchanged message count below
    // shows that the server did not receive the data either.
    EXPECT_EQ(echo_exchange(fd, "after", silence_ms), "") << "the connection was still forwarded";
    EXPECT_EQ(first_stats.messages, received);
    EXPECT_EQ(tracked_flow_id(SOCK_STREAM, local_port(fd), 8080), "") << "the flow is still tracked";
    close(fd);
    // The keeper serves the whole run, so it is started again for the tests that follow and for
    // the stop in Topology::TearDown.
    ASSERT_TRUE(start_keeper()) << "see " << keeper_log;
}

// A field (id, mark) of the flow whose original direction has these ports, as the forwarder tracks
// it; empty when it tracks none.
std::string tracked_flow_field(int type, unsigned short sport, unsigned short dport, const std::string &field)
{
    // A conntrack run that fails gives a text with no matching line, so the result is empty just
    // as for an untracked flow. Tests therefore ask for a non-empty id first and rely on an empty
    // one only afterwards.
    const std::string listing = in_ns(namespaces.forwarder, [] {
        return run_program({"conntrack", "-L", "-o", "id"});
    });
    const std::string proto = type == SOCK_STREAM ? "tcp" : "udp";
    const std::string named = " " + field + "=";
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // conntrack prints the original direction before the reply direction, and find returns the
        // first match. For a client port 40000 sent to 8080 and translated to 7000, this reads
        // sport 40000 and dport 8080, not the reply's 7000 and 40000.
        const auto sport_at = line.find(" sport=");
        const auto dport_at = line.find(" dport=");
        const auto field_at = line.find(named);
        if (line.rfind(proto + " ", 0) != 0 || sport_at == std::string::npos || dport_at == std::string::npos ||
            field_at == std::string::npos)
            continue;
        const auto value_at = field_at + named.size();
        // The 7 skips " sport=" or " dport=", blank included, and strtoul stops at the blank after
        // the number. When the wanted field is the last on its line, find gives npos and substr
        // simply takes the rest.
        if (std::strtoul(line.c_str() + sport_at + 7, nullptr, 10) == sport &&
            std::strtoul(line.c_str() + dport_at + 7, nullptr, 10) == dport)
            return line.substr(value_at, line.find(' ', value_at) - value_at);
    }
    return "";
}

std::string tracked_flow_id(int type, unsigned short sport, unsigned short dport)
{
    return tracked_flow_field(type, sport, dport, "id");
}

// A connection that stays open over the test, with the conntrack id it had at the start.
struct kept_flow {
    int fd = -1;
    unsigned short dport = 0;
    std::string id;
};

// Opens a flow, proves that it is forwarded and notes its tracking id. The id stays empty when the
// connect fails, the reply is wrong or the flow is not tracked, so callers need to check the id
// alone. The caller closes the descriptor.
kept_flow keep_flow(host from, int type, const char *address, unsigned short port, unsigned short reaches)
{
    kept_flow flow;
    flow.fd = connect_from(from, type, address, port);
    // The port the client dialled, not the server's, because the flow is looked up by its original
    // direction.
    flow.dport = port;
    if (flow.fd >= 0 && echo_exchange(flow.fd, "hello", reply_ms) == expected_reply(reaches, "hello"))
        flow.id = tracked_flow_id(type, local_port(flow.fd), port);
    return flow;
}

// Datagrams "seq 1", "seq 2", ... every 2 ms from the client, at most 15000 of them or for 30 s.
struct udp_stream {
    // The sender's thread writes sent and reads stop, while the test does the opposite; both are
    // atomic for that reason. The thread keeps a reference to the struct, so stop_stream has to
    // join it before the struct goes away.
    int fd = -1;
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender;
};

void start_stream(udp_stream &stream, const char *address, unsigned short port)
{
    stream.fd = connect_from(host::client, SOCK_DGRAM, address, port);
    stream.sender = std::thread([&stream] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // At 2 ms apart, 15000 datagrams take at least 30 s, the same length as the deadline. Both
        // limits end the thread even if nobody asks it to stop.
        for (long seq = 1; seq <= 15000 && !stream.stop && std::chrono::steady_clock::now() < deadline; ++seq) {
            const std::string message = "seq " + std::to_string(seq);
            // The result is ignored on purpose of the loop: once the entry is gone a send may
            // report an error, and the stream has to go on so that the test can see whether
            // anything still gets through.
            send(stream.fd, message.data(), message.size(), MSG_NOSIGNAL);
            // Set after the send, so at any moment the server may already have seen one datagram
            // more than this number says. The Removal test allows for exactly that one.
            stream.sent = seq;
            char reply[256];
            // Takes the echoes out of the socket without waiting, so that they do not pile up in
            // its receive buffer.
            while (recv(stream.fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

// The descriptor is closed after the join because the sender uses it until its last round.
void stop_stream(udp_stream &stream)
{
    stream.stop = true;
    if (stream.sender.joinable())
        stream.sender.join();
    close(stream.fd);
}

// Polls every 5 ms for up to 20 s and returns early once the value is reached. The value is read
// again for the result, so one that arrives just at the deadline still counts.
bool wait_for(const std::atomic<long> &value, long at_least)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (value < at_least && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return value >= at_least;
}

// The removal is a velkorn command line. A -D names the first entry and leaves the second in
// place, while -C takes both, so the second entry's flow is checked afterwards for the deletes
// alone.
struct removal_case {
    const char *name;
    int type;
    std::vector<std::string> removal;
    bool other_entry_kept; // a second entry outlives the removal
};

void PrintTo(const removal_case &c, std::ostream *out)
{
    *out << c.name;
}

class Removal : public Traffic, public ::testing::WithParamInterface<removal_case> {};

TEST_P(Removal, StopsTheRemovedEntrysFlowsAndNoOthers)
{
    const removal_case &c = GetParam();
    const std::string proto = c.type == SOCK_STREAM ? "-t" : "-u";
    // The entry on 8080 is the one removed and leads to 7000. The one on 8084 leads to 7001, so
    // traffic of the flows that may stay is not counted in first_stats.
    add({"-A", proto, "198.18.1.1/8080", "-R", "198.18.2.2/7000"});
    add({"-A", proto, "198.18.1.1/8084", "-R", "198.18.2.2/7001"});

    // A connection from the forwarder straight to the server, which no entry translates. Its
    // source is the forwarder's server-side address anyway, so the usual expected reply fits.
    kept_flow direct = keep_flow(host::forwarder, c.type, server_address, second_server_port, second_server_port);
    ASSERT_NE(direct.id, "") << "the direct flow does not answer or is not tracked";
    kept_flow other = keep_flow(host::client, c.type, forwarder_address, 8084, second_server_port);
    ASSERT_NE(other.id, "") << "the flow through the second entry does not answer or is not tracked";

    kept_flow victim;
    udp_stream stream;
    if (c.type == SOCK_STREAM) {
        victim = keep_flow(host::client, c.type, forwarder_address, 8080, first_server_port);
        ASSERT_NE(victim.id, "");
    } else {
        start_stream(stream, forwarder_address, 8080);
        // Several datagrams have to arrive first, so that the stream is known to be forwarded when
        // the entry is removed.
        ASSERT_TRUE(wait_for(first_stats.highest_sequence, 5)) << "the stream does not reach the server";
    }

    const run_result removed = velkorn(c.removal);
    // Both numbers are taken right after the tool returns, before any check that takes time. They
    // mark the point from which nothing more of the removed entry may pass.
    const long sent_by_return = stream.sent;
    const long received_by_return = first_stats.messages;
    ASSERT_EQ(removed.status, 0) << removed.err;

    if (c.type == SOCK_STREAM) {
        EXPECT_EQ(echo_exchange(victim.fd, "after", silence_ms), "");
        EXPECT_EQ(first_stats.messages, received_by_return) << "the established connection was still forwarded";
        close(victim.fd);
    } else {
        // Twenty more datagrams have to leave the client after the removal. Otherwise a sender
        // that had stopped would look the same as a flow that was cut. If 120 had been sent when
        // the tool returned, the server may have seen number 121 at the highest.
        EXPECT_TRUE(wait_for(stream.sent, sent_by_return + 20)) << "the stream stopped sending";
        std::this_thread::sleep_for(std::chrono::milliseconds(silence_ms));
        stop_stream(stream);
        // The datagram being sent while velkorn returned may have gone through; none sent later may.
        EXPECT_LE(first_stats.highest_sequence, sent_by_return + 1) << "the stream was still forwarded";
    }

    // Both the reply and the id are compared. A flow that was dropped and tracked anew could still
    // answer, but would normally carry another id.
    EXPECT_EQ(echo_exchange(direct.fd, "still", reply_ms), expected_reply(second_server_port, "still"));
    EXPECT_EQ(tracked_flow_id(c.type, local_port(direct.fd), second_server_port), direct.id)
        << "a flow that no entry made lost its tracking";
    if (c.other_entry_kept) {
        EXPECT_EQ(echo_exchange(other.fd, "still", reply_ms), expected_reply(second_server_port, "still"));
        EXPECT_EQ(tracked_flow_id(c.type, local_port(other.fd), 8084), other.id)
            << "the flow of an entry that stays lost its tracking";
    }
    close(direct.fd);
    close(other.fd);
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, Removal,
    ::testing::Values(removal_case{"DeleteOfTcp", SOCK_STREAM, {"-D", "-t", "198.18.1.1/8080"}, true},
                      removal_case{"DeleteOfUdp", SOCK_DGRAM, {"-D", "-u", "198.18.1.1/8080"}, true},
                      removal_case{"ClearOfTcp", SOCK_STREAM, {"-C"}, false},
                      removal_case{"ClearOfUdp", SOCK_DGRAM, {"-C"}, false}),
    [](const ::testing::TestParamInfo<removal_case> &info) { return std::string(info.param.name); });

// A probe whose answer tells which service took it and whom that service saw it come from.
struct seen_probe {
    host from;
    int type;
    const char *address;
    unsigned short port;
    unsigned short served;
    const char *peer;
};

struct reach_case {
    const char *name;
    std::vector<std::vector<std::string>> entries;
    std::vector<seen_probe> probes;
    std::string own_rules; // the administrator's own nft commands on the forwarder, table "admin"
    bool routed_back;      // the server routes the client's network back through the forwarder
};

void PrintTo(const reach_case &c, std::ostream *out)
{
    *out << c.name;
}

// All commands go to nft as one argument, separated by semicolons. Adding and deleting print
// nothing on success, and a failure gives a FAILED text, so comparing with the empty string checks
// that they worked.
std::string nft_on_forwarder(const std::string &commands)
{
    return in_ns(namespaces.forwarder, [&] { return run_program({"nft", commands}); });
}

class Reach : public Traffic, public ::testing::WithParamInterface<reach_case> {
protected:
    void TearDown() override
    {
        // The rules and the route go before the entries are cleared. They have to go at all
        // because the topology is shared: a route back left on the server would let later cases
        // answer without a masquerade.
        if (!GetParam().own_rules.empty())
            nft_on_forwarder("delete table ip admin");
        if (GetParam().routed_back)
            ip(host::server, "route del 198.18.1.0/24 via 198.18.2.1");
        Traffic::TearDown();
    }
};

// What the entries must leave alone: traffic that no entry of ours translated.
TEST_P(Reach, EntriesTouchOnlyWhatTheyForward)
{
    const reach_case &c = GetParam();
    // An untouched connection reaches the server with the client's address, and without this route
    // the server could not answer it. The reply could then not show which address the server saw.
    if (c.routed_back)
        ip(host::server, "route add 198.18.1.0/24 via 198.18.2.1");
    if (!c.own_rules.empty()) {
        ASSERT_EQ(nft_on_forwarder(c.own_rules), "");
    }
    for (const auto &entry : c.entries)
        add(entry);
    int n = 0;
    for (const seen_probe &p : c.probes) {
        const std::string message = "probe " + std::to_string(++n);
        const probe sent{p.from, p.type, p.address, p.port, p.served};
        // The expected text is built from the probe's own peer and not by expected_reply, which
        // assumes the forwarder's address.
        EXPECT_EQ(exchange_once(sent, message), std::to_string(p.served) + " " + p.peer + " " + message)
            << "through " << p.address << ":" << p.port;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, Reach,
    ::testing::Values(reach_case{"TransitTrafficToAnExactEntrysAddressPassesUntouched",
                                 {{"-A", "-t", "198.18.2.2/7000", "-R", "198.18.2.2/7001"},
                                  {"-A", "-u", "198.18.2.2/7000", "-R", "198.18.2.2/7001"}},
                                 {{host::client, SOCK_STREAM, server_address, 7000, 7000, "198.18.1.2"},
                                  {host::client, SOCK_DGRAM, server_address, 7000, 7000, "198.18.1.2"}},
                                 "",
                                 true},
                      reach_case{"TransitTrafficToAWildcardEntrysPortPassesUntouched",
                                 {{"-A", "-t", "0.0.0.0/7001", "-R", "198.18.2.2/7000"}},
                                 {{host::client, SOCK_STREAM, server_address, 7001, 7001, "198.18.1.2"}},
                                 "",
                                 true},
                      // The masquerade's lookup of a wildcard entry's ports and remote matches such a
                      // connection too: only its test of the translation leaves it alone.
                      reach_case{"TransitTrafficToAWildcardEntrysRemoteOnItsPortIsNotMasqueraded",
                                 {{"-A", "-t", "0.0.0.0/7000", "-R", "198.18.2.2/7000"},
                                  {"-A", "-u", "0.0.0.0/7000", "-R", "198.18.2.2/7000"}},
                                 {{host::client, SOCK_STREAM, server_address, 7000, 7000, "198.18.1.2"},
                                  {host::client, SOCK_DGRAM, server_address, 7000, 7000, "198.18.1.2"}},
                                 "",
                                 true},
                      reach_case{"AnotherTablesDnatOnAWildcardEntrysPortKeepsTheClientsAddress",
                                 {{"-A", "-t", "0.0.0.0/8085", "-R", "198.18.2.2/7001"}},
                                 {{host::client, SOCK_STREAM, forwarder_second_address, 8085, 7000, "198.18.1.2"},
                                  {host::client, SOCK_STREAM, forwarder_address, 8085, 7001, forwarder_server_side}},
                                 "add table ip admin; "
                                 "add chain ip admin pre { type nat hook prerouting priority -110; policy accept; }; "
                                 "add rule ip admin pre ip daddr 198.18.1.3 tcp dport 8085 dnat to 198.18.2.2:7000",
                                 true},
                      // The masquerade knows a wildcard entry's flows by the original tuples its rule
                      // recorded: another table's DNAT of transit traffic on its port to its remote
                      // keeps the client's address, while the entry's own flows are masqueraded.
                      reach_case{"AnotherTablesDnatOfTransitTrafficToAWildcardEntrysRemoteIsNotMasqueraded",
                                 {{"-A", "-t", "0.0.0.0/8094", "-R", "198.18.2.2/7000"},
                                  {"-A", "-u", "0.0.0.0/8094", "-R", "198.18.2.2/7000"}},
                                 {{host::client, SOCK_STREAM, "198.18.2.99", 8094, 7000, "198.18.1.2"},
                                  {host::client, SOCK_DGRAM, "198.18.2.99", 8094, 7000, "198.18.1.2"},
                                  {host::client, SOCK_STREAM, forwarder_address, 8094, 7000, forwarder_server_side},
                                  {host::client, SOCK_DGRAM, forwarder_address, 8094, 7000, forwarder_server_side}},
                                 "add table ip admin; "
                                 "add chain ip admin pre { type nat hook prerouting priority -110; policy accept; }; "
                                 "add rule ip admin pre ip daddr 198.18.2.99 meta l4proto { tcp, udp } th dport 8094 "
                                 "dnat to 198.18.2.2:7000",
                                 true},
                      reach_case{"LocalServiceOnLoopbackBesideAWildcardEntryForItsPort",
                                 {{"-A", "-t", "0.0.0.0/8086", "-R", "198.18.2.2/7000"}},
                                 {{host::forwarder, SOCK_STREAM, "127.0.0.1", 8086, 8086, "127.0.0.1"},
                                  {host::forwarder, SOCK_STREAM, forwarder_address, 8086, 7000, forwarder_server_side}},
                                 "",
                                 false},
                      reach_case{"ExactLoopbackEntryAppliesAndIsNotMasqueradedOntoLo",
                                 {{"-A", "-t", "127.0.0.2/8087", "-R", "127.0.0.1/8086"},
                                  {"-A", "-u", "127.0.0.2/8087", "-R", "127.0.0.1/8086"}},
                                 {{host::forwarder, SOCK_STREAM, "127.0.0.2", 8087, 8086, "127.0.0.1"},
                                  {host::forwarder, SOCK_DGRAM, "127.0.0.2", 8087, 8086, "127.0.0.1"}},
                                 "",
                                 false}),
    [](const ::testing::TestParamInfo<reach_case> &info) { return std::string(info.param.name); });

// A flow held open over a change.
struct held_flow {
    host from;
    int type;
    const char *address;
    unsigned short port;
    unsigned short reaches;
    bool kept; // forwarded still, under the same tracking, after the change
};

// The entries are added and the flows opened first, then the change is made as often as times
// says. Making it more than once shows that a repeat does no harm to flows that stay. The counts
// are read after the last exchanges.
struct flow_case {
    const char *name;
    std::vector<std::vector<std::string>> entries;
    std::vector<held_flow> flows;
    std::vector<std::string> change; // velkorn's arguments; a restore of `saved` when empty
    std::string saved;
    int times;                                    // the change made this many times
    std::vector<std::vector<std::string>> counts; // protocol, local endpoint, connections listed after
    std::string own_rules = "";                   // the administrator's own nft commands, table "admin"
};

void PrintTo(const flow_case &c, std::ostream *out)
{
    *out << c.name;
}

class FlowsOfAChange : public Traffic, public ::testing::WithParamInterface<flow_case> {
protected:
    void TearDown() override
    {
        // As the table name is the same in each case, one left behind would add its rules to the
        // next case's.
        if (!GetParam().own_rules.empty())
            nft_on_forwarder("delete table ip admin");
        Traffic::TearDown();
    }
};

TEST_P(FlowsOfAChange, DropsExactlyTheFlowsOfEntriesItRemovesOrRedirects)
{
    const flow_case &c = GetParam();
    if (!c.own_rules.empty()) {
        ASSERT_EQ(nft_on_forwarder(c.own_rules), "");
    }
    for (const auto &entry : c.entries)
        add(entry);
    std::vector<kept_flow> flows;
    for (const held_flow &f : c.flows) {
        flows.push_back(keep_flow(f.from, f.type, f.address, f.port, f.reaches));
        // Without a known id at the start, the comparison after the change would prove nothing
        // about this flow.
        ASSERT_NE(flows.back().id, "") << f.address << ":" << f.port << " does not answer or is not tracked";
    }
    for (int i = 0; i < c.times; ++i) {
        // An empty change stands for a restore of the saved text, so a case fills in one of the
        // two. Besides the status, standard error has to be empty: a warning counts as a failure
        // here.
        const run_result r = c.change.empty() ? restore(c.saved) : velkorn(c.change);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // Tracked as before, or not at all, before any packet could make a flow tracked anew (which may
    // get the same id); then forwarded as before, or not to the old remote.
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const held_flow &f = c.flows[i];
        const std::string id = tracked_flow_id(f.type, local_port(flows[i].fd), f.port);
        EXPECT_EQ(id, f.kept ? flows[i].id : "") << f.address << ":" << f.port;
    }
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const held_flow &f = c.flows[i];
        // A flow that was dropped may still get an answer, as its next packet can start a new flow
        // through a changed entry. After a restore from 7000 to 7001, a UDP reply beginning with
        // 7001 is right, so the test refuses only the old remote's reply and does not ask for
        // silence.
        const std::string reply = echo_exchange(flows[i].fd, "after", f.kept ? reply_ms : silence_ms);
        if (f.kept)
            EXPECT_EQ(reply, expected_reply(f.reaches, "after")) << f.address << ":" << f.port;
        else
            EXPECT_NE(reply, expected_reply(f.reaches, "after")) << f.address << ":" << f.port << " still forwarded";
        close(flows[i].fd);
    }
    const run_result listing = velkorn({"-L"});
    for (const auto &count : c.counts)
        EXPECT_EQ(listed_count(listing.out, count[0], count[1]), count[2]) << listing.out;
}

// Says the same as tcp_exact and udp_exact together, in the form of a saved table, so that
// restoring it over those entries changes nothing.
const std::string tcp_and_udp_saved = "tcp 198.18.1.1/8080 198.18.2.2/7000\nudp 198.18.1.1/8080 198.18.2.2/7000\n";

INSTANTIATE_TEST_SUITE_P(
    Traffic, FlowsOfAChange,
    ::testing::Values(flow_case{"DeleteOfTcpLeavesTheUdpFlowsOfTheSamePort",
                                {tcp_exact, udp_exact},
                                {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port, false},
                                 {host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port, true}},
                                {"-D", "-t", "198.18.1.1/8080"},
                                "",
                                1,
                                {{"udp", "198.18.1.1/8080", "1"}}},
                      flow_case{
                          "DeleteOfAWildcardEntryDropsItsFlowsButNotDirectOnesToItsRemote",
                          {{"-A", "-t", "0.0.0.0/7000", "-R", "198.18.2.2/7000"},
                           {"-A", "-u", "0.0.0.0/7000", "-R", "198.18.2.2/7000"}},
                          {{host::client, SOCK_STREAM, forwarder_address, 7000, first_server_port, false},
                           {host::client, SOCK_DGRAM, forwarder_second_address, 7000, first_server_port, true},
                           {host::forwarder, SOCK_STREAM, server_address, first_server_port, first_server_port, true}},
                          {"-D", "-t", "0.0.0.0/7000"},
                          "",
                          1,
                          {{"udp", "0.0.0.0/7000", "1"}}},
                      flow_case{"DeleteOfAWildcardEntryKeepsTheFlowsOfAnExactOneToItsRemoteAddress",
                                {{"-A", "-t", "0.0.0.0/8080", "-R", "198.18.2.2/7000"},
                                 {"-A", "-t", "198.18.1.3/8080", "-R", "198.18.2.2/7001"}},
                                {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port, false},
                                 {host::client, SOCK_STREAM, forwarder_second_address, 8080, second_server_port, true}},
                                {"-D", "-t", "0.0.0.0/8080"},
                                "",
                                1,
                                {{"tcp", "198.18.1.3/8080", "1"}}},
                      flow_case{"DeleteOfAWildcardEntryLeavesAnotherTablesDnatOfTransitTrafficToItsRemote",
                                {{"-A", "-t", "0.0.0.0/8093", "-R", "198.18.2.2/7000"}},
                                {{host::client, SOCK_STREAM, forwarder_address, 8093, first_server_port, false},
                                 {host::client, SOCK_STREAM, "198.18.2.99", 8093, first_server_port, true}},
                                {"-D", "-t", "0.0.0.0/8093"},
                                "",
                                1,
                                {},
                                "add table ip admin; "
                                "add chain ip admin pre { type nat hook prerouting priority -110; policy accept; }; "
                                "add rule ip admin pre ip daddr 198.18.2.99 tcp dport 8093 dnat to 198.18.2.2:7000; "
                                "add chain ip admin post { type nat hook postrouting priority 90; policy accept; }; "
                                "add rule ip admin post ct original ip daddr 198.18.2.99 masquerade"},
                      flow_case{"RestoreThatLeavesAnEntryOutDropsItsFlows",
                                {tcp_exact, {"-A", "-t", "198.18.1.1/8084", "-R", "198.18.2.2/7001"}},
                                {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port, false},
                                 {host::client, SOCK_STREAM, forwarder_address, 8084, second_server_port, true}},
                                {},
                                "tcp 198.18.1.1/8084 198.18.2.2/7001\n",
                                1,
                                {{"tcp", "198.18.1.1/8084", "1"}}},
                      flow_case{"RestoreThatChangesAnEntrysRemoteDropsTheFlowsToTheOldOne",
                                {tcp_exact, udp_exact},
                                {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port, false},
                                 {host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port, false}},
                                {},
                                "tcp 198.18.1.1/8080 198.18.2.2/7001\nudp 198.18.1.1/8080 198.18.2.2/7001\n",
                                1,
                                {}},
                      flow_case{"RestoreOfTheSameTableTwiceKeepsLiveFlowsAndCounts",
                                {tcp_exact, udp_exact},
                                {{host::client, SOCK_STREAM, forwarder_address, 8080, first_server_port, true},
                                 {host::client, SOCK_DGRAM, forwarder_address, 8080, first_server_port, true}},
                                {},
                                tcp_and_udp_saved,
                                2,
                                {{"tcp", "198.18.1.1/8080", "1"}, {"udp", "198.18.1.1/8080", "1"}}}),
    [](const ::testing::TestParamInfo<flow_case> &info) { return std::string(info.param.name); });

// The host's own firewalls, in the forwarder's input: firewalld's way, which answers what it does not
// know with an ICMP error that TCP takes as soft, and one that drops it.
const char firewall_rejecting[] =
    "add table inet firewall; "
    "add chain inet firewall input { type filter hook input priority filter + 10; policy accept; }; "
    "add rule inet firewall input ct state established,related accept; "
    "add rule inet firewall input iifname lo accept; "
    "add rule inet firewall input reject with icmpx admin-prohibited";
// Here an unknown segment gets no answer at all, so a client whose flow was dropped would hear
// nothing unless the reset comes from elsewhere.
const char firewall_dropping[] =
    "add table inet firewall; "
    "add chain inet firewall input { type filter hook input priority filter + 10; policy drop; }; "
    "add rule inet firewall input ct state established,related accept; "
    "add rule inet firewall input iifname lo accept";

// Describes what stands in the way of the reset: the firewall, the form of the local endpoint, how
// the entry is removed, and whether conntrack may take up a connection in its middle.
struct reset_case {
    const char *name;
    const char *firewall; // nft commands on the forwarder, table "firewall"; empty for none
    const char *local;    // the removed entry's local endpoint, on port 8095
    std::vector<std::string> removal;
    bool other_entry; // a second entry, whose client sends on after the removal
    bool loose;       // net.netfilter.nf_conntrack_tcp_loose on the forwarder
};

void PrintTo(const reset_case &c, std::ostream *out)
{
    *out << c.name;
}

// Opened inside in_ns because the setting belongs to a network namespace. When on, conntrack may
// treat a segment from the middle of an unknown connection as new; when off, it calls it invalid,
// and the case then takes another path through the rules.
bool set_loose_pickup(bool on)
{
    return in_ns(namespaces.forwarder, [on] {
        std::ofstream setting("/proc/sys/net/netfilter/nf_conntrack_tcp_loose");
        setting << (on ? "1\n" : "0\n");
        setting.close();
        return !setting.fail();
    });
}

// Sends the message and waits up to timeout_ms for what the socket then says: 0 for a reply or
// an orderly end, the socket's errno, or ETIMEDOUT when nothing came.
int error_after_sending(int fd, const std::string &message, int timeout_ms)
{
    // send itself can report an error that reached the socket earlier, so its errno is an answer
    // too.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
        return errno;
    // poll reports errors and hang-ups without being asked, so a reset ends the wait just as data
    // does. The recv below then fetches the error: a reset gives ECONNRESET, an orderly end gives
    // 0 bytes and so 0.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return ETIMEDOUT;
    char reply[256];
    return recv(fd, reply, sizeof reply, MSG_DONTWAIT) >= 0 ? 0 : errno;
}

class ResetAfterRemoval : public Traffic, public ::testing::WithParamInterface<reset_case> {
protected:
    void TearDown() override
    {
        if (*GetParam().firewall != '\0')
            nft_on_forwarder("delete table inet firewall");
        // Put back to on whatever the case chose, so that the setting does not leak into later
        // tests on the same forwarder.
        EXPECT_TRUE(set_loose_pickup(true));
        Traffic::TearDown();
    }
};

// The removed entry no longer translates its client's next segment, which its flow's drop left
// untracked: the table answers it with a reset ahead of any firewall, whatever the firewall would
// have done with it, and an entry that stays keeps its connection.
TEST_P(ResetAfterRemoval, ResetsTheRemovedEntrysSendingClientWithinASecondAndNoOther)
{
    const reset_case &c = GetParam();
    // The setting and the firewall are in place before the flow opens. The firewall does not
    // hinder the flow while the entry stands, because translated packets are forwarded to the
    // server and do not pass the forwarder's input.
    ASSERT_TRUE(set_loose_pickup(c.loose));
    if (*c.firewall != '\0') {
        ASSERT_EQ(nft_on_forwarder(c.firewall), "");
    }
    add({"-A", "-t", c.local, "-R", "198.18.2.2/7000"});
    if (c.other_entry)
        add({"-A", "-t", "198.18.1.1/8096", "-R", "198.18.2.2/7001"});
    kept_flow victim = keep_flow(host::client, SOCK_STREAM, forwarder_address, 8095, first_server_port);
    ASSERT_NE(victim.id, "") << "the flow through the entry does not answer or is not tracked";
    kept_flow other;
    if (c.other_entry) {
        other = keep_flow(host::client, SOCK_STREAM, forwarder_address, 8096, second_server_port);
        ASSERT_NE(other.id, "") << "the flow through the second entry does not answer or is not tracked";
    }

    const run_result removed = velkorn(c.removal);
    ASSERT_EQ(removed.status, 0) << removed.err;
    const auto start = std::chrono::steady_clock::now();
    // An ICMP error that TCP takes as soft does not end the connection, so it would come back as
    // ETIMEDOUT here, as would a silent drop. Only a reset gives the ECONNRESET expected below.
    const int error = error_after_sending(victim.fd, "after", 1000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, ECONNRESET) << "the client was told: " << strerror(error);
    EXPECT_LT(waited, std::chrono::seconds(1));
    close(victim.fd);

    if (c.other_entry) {
        // Shows that the reset is meant for flows without an entry: this client sends after the
        // removal too, and has to get its reply under the same tracking id.
        EXPECT_EQ(echo_exchange(other.fd, "still", reply_ms), expected_reply(second_server_port, "still"));
        EXPECT_EQ(tracked_flow_id(SOCK_STREAM, local_port(other.fd), 8096), other.id)
            << "the flow of an entry that stays lost its tracking";
        close(other.fd);
    }
}

// The two cases without a second entry remove the last one there is. Nothing else then needs the
// table, yet the client's next segment must still be reset, once after a -D and once after a -C.
INSTANTIATE_TEST_SUITE_P(
    Traffic, ResetAfterRemoval,
    ::testing::Values(
        reset_case{"NoFirewall", "", "198.18.1.1/8095", {"-D", "-t", "198.18.1.1/8095"}, true, true},
        reset_case{"FirewallRejectingWithIcmp",
                   firewall_rejecting,
                   "198.18.1.1/8095",
                   {"-D", "-t", "198.18.1.1/8095"},
                   true,
                   true},
        reset_case{
            "FirewallDropping", firewall_dropping, "198.18.1.1/8095", {"-D", "-t", "198.18.1.1/8095"}, true, true},
        // Without loose pick-up the untracked segment is invalid rather than new.
        reset_case{"FirewallRejectingWithIcmpSegmentInvalid",
                   firewall_rejecting,
                   "198.18.1.1/8095",
                   {"-D", "-t", "198.18.1.1/8095"},
                   true,
                   false},
        reset_case{"FirewallRejectingWithIcmpWildcardEntry",
                   firewall_rejecting,
                   "0.0.0.0/8095",
                   {"-D", "-t", "0.0.0.0/8095"},
                   true,
                   true},
        // The table outlives its last entry while it resets: a delete, and a clear.
        reset_case{"FirewallDroppingDeleteOfTheLastEntry",
                   firewall_dropping,
                   "198.18.1.1/8095",
                   {"-D", "-t", "198.18.1.1/8095"},
                   false,
                   true},
        reset_case{"FirewallDroppingClear", firewall_dropping, "0.0.0.0/8095", {"-C"}, false, true}),
    [](const ::testing::TestParamInfo<reset_case> &info) { return std::string(info.param.name); });

// A TCP connect from the client that sends this many SYNs at most (TCP_SYNCNT retries), waited for
// up to 30 s: the socket's error, 0 when it connected.
int connect_with_syns(int syns, const char *address, unsigned short port)
{
    return in_ns(namespaces.client, [&] {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be
        // limited by poll.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // TCP_SYNCNT counts repeats, not the first SYN: three SYNs are one and two retries. With a
        // first wait of 1 s that doubles, they leave at 0, 1 and 3 s and the attempt ends at about
        // 7 s, well inside the 30 s.
        const int retries = syns - 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (fd < 0 || inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
            setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &retries, sizeof retries) != 0) {
            if (fd >= 0)
                close(fd);
            // Stands for a set-up that failed. It differs from the ETIMEDOUT the caller expects,
            // so such a failure cannot pass for a dropped connection.
            return EBADF;
        }
        int error = 0;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            error = errno;
            pollfd p{fd, POLLOUT, 0};
            socklen_t length = sizeof error;
            // Once the socket is ready, SO_ERROR gives the outcome of the attempt, 0 for a
            // connection made. If poll runs out of time first, EINPROGRESS stays as the result.
            if (error == EINPROGRESS && poll(&p, 1, 30000) == 1)
                (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        close(fd);
        return error;
    });
}

class Counting : public Traffic {
protected:
    void TearDown() override
    {
        // The test deletes this table itself when it gets that far; the result is ignored because
        // the table may be gone already.
        nft_on_forwarder("delete table inet firewall");
        Traffic::TearDown();
    }
};

// "connections" counts the first packets the entry translated, one for each new flow: a connection
// that a forward chain drops counts once for each SYN its client sends, one that gets through once.
TEST_F(Counting, ConnectionsCountEveryAttemptTheEntryTranslatedDroppedOrNot)
{
    // The rule names the server's address and port because the forward chain sees packets after
    // the entry has translated them. Its counter gives an independent number to hold the entry's
    // count against.
    ASSERT_EQ(nft_on_forwarder("add table inet firewall; "
                               "add chain inet firewall forward { type filter hook forward priority filter; "
                               "policy accept; }; "
                               "add rule inet firewall forward ip daddr 198.18.2.2 tcp dport 7000 counter drop"),
              "");
    add({"-A", "-t", "198.18.1.1/8097", "-R", "198.18.2.2/7000"});
    EXPECT_EQ(connect_with_syns(3, forwarder_address, 8097), ETIMEDOUT) << "the forward chain did not drop it";
    // The SYNs that reached the forward chain: at least the three, more where the kernel retries at
    // linear intervals within the same time (tcp_syn_linear_timeouts).
    const std::string chain = nft_on_forwarder("list chain inet firewall forward");
    const auto counted_at = chain.find("counter packets ");
    ASSERT_NE(counted_at, std::string::npos) << chain;
    // The 16 is the length of "counter packets " with its blank, so the conversion starts at the
    // number itself.
    const unsigned long syns = std::strtoul(chain.c_str() + counted_at + 16, nullptr, 10);
    EXPECT_GE(syns, 3U) << chain;
    // A SYN that is dropped on its way leaves no confirmed flow behind, so the next one is a first
    // packet again and is translated and counted again.
    EXPECT_EQ(listed_count(velkorn({"-L"}).out, "tcp", "198.18.1.1/8097"), std::to_string(syns));

    ASSERT_EQ(nft_on_forwarder("delete table inet firewall"), "");
    EXPECT_EQ(exchange_once({host::client, SOCK_STREAM, forwarder_address, 8097, first_server_port}, "through"),
              expected_reply(first_server_port, "through"));
    // The connection that gets through carries many packets but adds one only, since the later
    // ones belong to a known flow. After three dropped SYNs the listing must say 4.
    EXPECT_EQ(listed_count(velkorn({"-L"}).out, "tcp", "198.18.1.1/8097"), std::to_string(syns + 1));
}

} // namespace

int main(int argc, char **argv)
{
    // As `unshare -rn`: root of a user namespace of our own, in a network namespace of our own.
    const uid_t uid = getuid();
    // Both ids are read before the unshare. In a new user namespace without mappings the process
    // would see the overflow ids instead, and the maps below would name the wrong owner.
    const gid_t gid = getgid();
    // Has to happen while the process has a single thread, as the kernel refuses a new user
    // namespace to a process with several. Being root in it is what allows the links, addresses
    // and rules to be made without privileges on the host.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        perror("traffic_tests: unshare of a user and network namespace");
        return 1;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this line must stay ahead of it. Each stream is a temporary, closed and thereby written
    // out at the end of its statement.
    std::ofstream("/proc/self/setgroups") << "deny";
    // The three numbers are the id inside, the id outside and the length of the range: for user
    // 1000 the line is "0 1000 1", which makes that user root inside and maps nobody else.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    // Opened before any test code runs, because in_ns and new_ns return the thread to this
    // namespace and abort if they cannot.
    namespaces.outer = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ::testing::InitGoogleTest(&argc, argv);
    // Read after InitGoogleTest, which takes its own flags out of the arguments. What remains must
    // be this one word; with anything beside it the run goes on without a keeper.
    keeper_asked = argc == 2 && std::string(argv[1]) == "--keeper";
    ::testing::AddGlobalTestEnvironment(new Topology);
    return RUN_ALL_TESTS();
}
