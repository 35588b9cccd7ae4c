// SPDX-License-Identifier: GPL-2.0-or-later
// velkornd: the keeper of the forwarding table in the network namespace where it runs.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keeper.hpp"
#include "saved_table.hpp"
#include "serve.hpp"
#include "tool_options.hpp"

namespace {

using namespace dravelune;

// Start-up runs in a fixed order: options, the saved table, the stop signals, the listening
// socket, the table itself, and last the loop that serves clients. A step that fails ends the run
// with a status before the next begins, so a bad file or a second keeper is found before
// keep_table is called. What keep_table fills in is handed to release_table once the loop returns.
const char program[] = "velkornd";

// As velkorn-restore reads a saved table.
constexpr std::size_t max_input = 8 << 20;

void usage(FILE *to)
{
    (void)fprintf(to,
                  "Usage: %s [--forwards FILE] [--shared]\n\n"
                  "Keeps the forwarding table of this network namespace: owns it, so that no other\n"
                  "program changes or flushes it, and carries out every request of velkorn,\n"
                  "velkorn-save and velkorn-restore. Runs in the foreground until SIGTERM or SIGINT.\n\n"
                  "  --forwards FILE  the saved table to lay when there is no table of ours to take over\n"
                  "  --shared         keep the table without owning it, so that other programs may\n"
                  "                   write into it\n"
                  "  -h, --help       show this text\n"
                  "  --version        show the version\n",
                  program);
}

int fail(const std::string &message)
{
    return failure(program, message);
}

struct options {
    std::string forwards; // empty: none
    bool shared = false;
};

// -1 to run, else the status to end with.
int read_options(int argc, char **argv, options &o)
{
    static const option known[] = {{"forwards", required_argument, nullptr, 'f'},
                                   {"shared", no_argument, nullptr, 's'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages; the last branch below reports a wrong option instead.
    opterr = 0;
    int c = 0;
    // The leading + stops parsing at the first argument that is no option, which the check after
    // the loop then refuses. Only -h has a short form: -s comes back as '?', though --shared
    // yields 's'.
    while ((c = getopt_long(argc, argv, "+h", known, nullptr)) != -1) {
        if (c == 'f')
            o.forwards = optarg;
        else if (c == 's')
            o.shared = true;
        else if (c == 'h')
            return answer_request(tool_request::help, program, VELKORN_VERSION, usage, "");
        else if (c == 'V')
            return answer_request(tool_request::version, program, VELKORN_VERSION, usage, "");
        else
            return answer_request(tool_request::wrong, program, VELKORN_VERSION, usage,
                                  "unknown option " + shown(argv[optind - 1]));
    }
    if (optind < argc)
        return answer_request(tool_request::wrong, program, VELKORN_VERSION, usage,
                              "unexpected argument " + shown(argv[optind]));
    // No exit status is negative here, so work can tell "go on" from a finished --help, which
    // returns its own status.
    return -1;
}

// The saved table in the file: 0, or 1 with the file and the problem told.
int read_forwards(const std::string &file, std::vector<entry> &entries)
{
    const std::string name = shown(file, 256);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(name + ": " + strerror(errno));
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        // The sign is tested first, as -1 cast to size_t would be huge. The size is tested before
        // the append, so text never outgrows max_input: 8388608 bytes pass, one more gives EFBIG.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_input) {
            // Taken before close, which may change errno.
            const int error = n < 0 ? errno : EFBIG;
            (void)close(fd);
            return fail(name + ": " + strerror(error));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    saved_error problem{};
    if (!read_saved_table(text, max_capacity, entries, problem))
        return fail(name + ":" + std::to_string(problem.line) + ": " + problem.reason);
    return 0;
}

// SIGTERM and SIGINT, as a descriptor the loop polls.
int stop_signals()
{
    // A signalfd reports only blocked signals; left unblocked, SIGTERM would end the process at
    // once and release_table would not run. One that arrives while the table is being laid stays
    // pending until the first poll in serve.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    (void)signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int work(int argc, char **argv)
{
    options o;
    if (const int status = read_options(argc, argv, o); status >= 0)
        return status;
    std::vector<entry> forwards;
    // An empty FILE counts as none and gives keep_table a null pointer; a file read without
    // entries still gives it a vector.
    const bool have_forwards = !o.forwards.empty();
    if (have_forwards && read_forwards(o.forwards, forwards) != 0)
        return 1;
    const int stop = stop_signals();
    if (stop < 0)
        return fail(std::string("cannot wait for signals: ") + strerror(errno));
    // Bound before the table is taken, the name acts as a lock between keepers. Clients that
    // connect meanwhile wait in the backlog until serve accepts them.
    const int listener = listen_as_keeper();
    if (listener < 0 && errno == EADDRINUSE)
        return fail("another keeper already listens in this network namespace");
    if (listener < 0)
        return fail(std::string("cannot listen for requests: ") + strerror(errno));

    keeping k;
    if (const int status = keep_table(o.shared, have_forwards ? &forwards : nullptr, k); status != 0)
        return status;
    // The result is held back so that the table is released after a failed poll as well as after a
    // signal.
    const int error = serve(listener, stop);
    release_table(k);
    if (error != 0)
        return fail(std::string("cannot wait for requests: ") + strerror(error));
    (void)fprintf(stderr, "%s: stopped\n", program);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return run_without_abort(program, work, argc, argv);
}
