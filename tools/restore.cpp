// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn-restore: makes the forwarding table exactly a saved table, all or nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saved_table.hpp"
#include "tool_store.hpp"
#include "tool_options.hpp"

namespace {

// Reads a saved table from a file or from standard input, parses it whole, and hands it to the
// store in a single replace call. The input is gathered in memory first, capped at max_input, so a
// read error or a bad line ends the run before the store is asked to change anything. The store is
// opened ahead of the input, and its access check comes before parsing, which needs the store's
// capacity.
const char program[] = "velkorn-restore";

// Far above the largest table, whose lines are at most 48 bytes, with room for comments.
constexpr std::size_t max_input = 8 << 20;
// Shown in the usage text and in the error for oversized input, so it has to change together with
// max_input.
const char max_input_text[] = "8 MiB";

void usage(FILE *to)
{
    (void)fprintf(to,
                  "Usage: %s [--emulated] [--] [FILE]\n\n"
                  "Makes the forwarding table exactly the saved table in FILE, or in standard input\n"
                  "when FILE is missing or -. On any error the table is left as it was.\n\n"
                  "  --emulated  the emulated facility's table in DRAVELUNE_STATE, not netfilter's\n"
                  "  --          ends the options: the next word is a file name, even - or -h\n"
                  "  -h, --help  show this text\n"
                  "  --version   show the version\n\n"
                  "A saved table may be at most %s.\n",
                  program, max_input_text);
}

int fail(const std::string &message)
{
    return failure(program, message);
}

// The whole input up to max_input: 0, EFBIG past it, or the read's error.
int read_all(int fd, std::string &text)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal before it got data is tried again, not reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // Tested before the append, so text never grows past max_input: 8388608 bytes in all pass,
        // one more gives EFBIG.
        if (text.size() + static_cast<std::size_t>(n) > max_input)
            return EFBIG;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int work(int argc, char **argv)
{
    tool_options options{};
    std::string reason;
    const tool_request request = read_tool_options(argc, argv, options, reason);
    // A status of 0 or more ends the run with that status; a negative one lets the restore go on.
    if (const int status = answer_request(request, program, VELKORN_VERSION, usage, reason); status >= 0)
        return status;
    const std::string name = options.standard ? "standard input" : shown(options.file, 256);

    std::string error;
    tool_store store{};
    if (!open_store(options.emulated, store, error))
        return fail(error);
    if (options.emulated)
        (void)fprintf(stderr, "%s: %s\n", program, emulated_notice().c_str());

    const int fd = options.standard ? 0 : open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(name + ": " + strerror(errno));
    std::string text;
    const int read_error = read_all(fd, text);
    // Descriptor 0 was not opened here, so it stays open. read_error already holds the errno,
    // which close could overwrite.
    if (!options.standard)
        (void)close(fd);
    if (read_error == EFBIG)
        return fail(name + ": larger than " + max_input_text + ", the most a saved table may be");
    if (read_error != 0)
        return fail(name + ": " + strerror(read_error));

    // Access first: a malformed setting also leaves the capacity unknown.
    int result = store.ops->access();
    std::vector<dravelune::entry> entries;
    saved_error problem{};
    if (result == 0 && !read_saved_table(text, store.capacity(), entries, problem))
        return fail(name + ":" + std::to_string(problem.line) + ": " + problem.reason);
    if (result == 0)
        result = store.ops->replace(entries.data(), entries.size(), store.capacity());
    if (result != 0)
        return fail(std::string("the table was not replaced: ") + strerror(result));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return run_without_abort(program, work, argc, argv);
}
