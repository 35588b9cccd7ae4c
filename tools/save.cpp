// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn-save: writes the forwarding table to standard output as a saved table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "saved_table.hpp"
#include "store_module.hpp"

namespace {

const char program[] = "velkorn-save";

int usage(FILE *to, int status)
{
    (void)fprintf(to, "Usage: %s\n\nWrites the forwarding table to standard output, one entry a line.\n", program);
    return status;
}

int fail(const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "-h") == 0)
        return usage(stdout, 0);
    if (argc > 1)
        return usage(stderr, 2);

    std::string error;
    const store_module *store = open_store(error);
    if (store == nullptr)
        return fail("cannot load the table's store: " + error);
    int result = store->access();
    std::vector<dravelune::entry> entries;
    if (result == 0)
        result = store->entries(entries);
    if (result != 0)
        return fail(std::string("cannot read the table: ") + strerror(result));

    std::string text = saved_header;
    for (const dravelune::entry &e : entries)
        text += format_saved_entry(e);
    const bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (fclose(stdout) != 0 || !written)
        return fail(std::string("cannot write standard output: ") + strerror(errno));
    return 0;
}
