// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn-restore: makes the forwarding table exactly a saved table, all or nothing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saved_table.hpp"
#include "store_module.hpp"

namespace {

const char program[] = "velkorn-restore";

int usage(FILE *to, int status)
{
    (void)fprintf(
        to,
        "Usage: %s [FILE]\n\nMakes the forwarding table exactly the saved table in FILE, or in standard input\n"
        "when FILE is missing or -. On any error the table is left as it was.\n",
        program);
    return status;
}

int fail(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

// The whole input; false with errno set when it cannot be read.
bool read_all(FILE *in, std::string &text)
{
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, n);
    return ferror(in) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "-h")
        return usage(stdout, 0);
    const bool options_ended = !args.empty() && args[0] == "--";
    if (options_ended)
        args.erase(args.begin());
    if (args.size() > 1 || (!options_ended && args.size() == 1 && args[0].size() > 1 && args[0][0] == '-'))
        return usage(stderr, 2);
    const bool from_stdin = args.empty() || args[0] == "-";
    const std::string name = from_stdin ? "standard input" : args[0];

    FILE *in = from_stdin ? stdin : fopen(name.c_str(), "r");
    if (in == nullptr)
        return fail(name + ": " + strerror(errno));
    std::string text;
    const bool read = read_all(in, text);
    const int read_error = errno;
    if (!from_stdin)
        (void)fclose(in);
    if (!read)
        return fail(name + ": " + strerror(read_error));

    std::string error;
    const store_module *store = open_store(error);
    if (store == nullptr)
        return fail("cannot load the table's store: " + error);
    // Access first: a malformed setting also leaves the capacity unknown.
    int result = store->access();
    std::vector<dravelune::entry> entries;
    saved_error problem{};
    if (result == 0 && !read_saved_table(text, store->capacity(), entries, problem))
        return fail(name + ":" + std::to_string(problem.line) + ": " + problem.reason);
    if (result == 0)
        result = store->replace(entries, store->capacity());
    if (result != 0)
        return fail(std::string("the table was not replaced: ") + strerror(result));
    return 0;
}
