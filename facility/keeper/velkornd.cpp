// SPDX-License-Identifier: GPL-2.0-or-later
// velkornd: the keeper of the forwarding table in the network namespace where it runs.
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "keeper.hpp"
#include "handed.hpp"
#include "peer.hpp"
#include "serve.hpp"
#include "tool_options.hpp"

namespace {

using namespace dravelune;

// Start-up runs in a fixed order: options, the saved table, the stop signals, the listening
// socket, the table itself, and last the loop that serves clients. A step that fails ends the run
// with a status before the next begins, so a bad file or a second keeper is found before
// keep_table is called. What keep_table fills in is handed to release_table once the loop returns.
const char program[] = "velkornd";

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

// SIGTERM and SIGINT, as a descriptor the loop polls. SIGHUP is ignored: the keeper has nothing to
// read again (systemctl reload lays the boot file through velkorn-restore), and a hang-up of a
// terminal or a stray signal must not take the table away.
int stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGHUP, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int work(int argc, char **argv)
{
    options o;
    if (const int status = read_options(argc, argv, o); status >= 0)
        return status;
    // Clients believe only a keeper that is root of their user namespace: one of another uid would
    // keep a table that every client goes past.
    if (const uid_t uid = geteuid(); uid != 0)
        return fail("runs as uid " + std::to_string(uid) +
                    ", not as root of its user namespace, and clients believe no keeper of another uid: not started");
    const int stop = stop_signals();
    if (stop < 0)
        return fail(std::string("cannot wait for signals: ") + strerror(errno));
    handed_over handed;
    std::string problem;
    if (take_handed(handed, problem) != 0)
        return fail(problem + ": not started");
    // Under velkorn.socket the name is held by the service manager, and requests made while no
    // keeper runs wait in its queue; a keeper run by hand binds the name itself.
    const int listener = handed.listener >= 0 ? handed.listener : listen_as_keeper();
    if (listener < 0 && errno == EADDRINUSE) {
        peer holder;
        return fail("another keeper already listens in this network namespace" +
                    (holder_of_name(holder) ? ": the name is held by uid " + std::to_string(holder.uid) + ", pid " +
                                                  std::to_string(holder.pid)
                                            : std::string()));
    }
    if (listener < 0)
        return fail(std::string("cannot listen for requests: ") + strerror(errno));

    keeping k;
    if (const int status = keep_table(o.shared, o.forwards, handed.netlink, k); status != 0)
        return status;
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
