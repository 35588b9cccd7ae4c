// SPDX-License-Identifier: GPL-2.0-or-later
// The file store: the table as a text file in the state directory, changed under a lock.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "settings.hpp"
#include "state_dir.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

// The entries and the file's text; a missing file is an empty table.
int load_table(int dir, std::vector<entry> &entries, std::string &text)
{
    const int error = read_state_file(dir, "table", text);
    if (error == ENOENT) {
        entries.clear();
        text = format_table(entries);
        return 0;
    }
    if (error != 0 || !parse_table(text.data(), text.size(), entries))
        return EIO;
    return 0;
}

// Runs a change of the table under the state directory's lock.
template <typename F> int locked(F change)
{
    int dir = -1;
    int error = open_state(config().state, dir);
    if (error != 0)
        return error;
    int lock = -1;
    error = lock_state(dir, lock);
    if (error == 0) {
        error = change(dir);
        close(lock);
    }
    close(dir);
    return error;
}

} // namespace

bool store_active()
{
    return !config().state.empty();
}

int store_access()
{
    return 0;
}

int store_change(const change &c, std::size_t capacity)
{
    return locked([&](int dir) {
        std::vector<entry> entries;
        std::string text;
        int error = load_table(dir, entries, text);
        if (error == 0)
            error = apply_change(entries, c, capacity);
        if (error != 0)
            return error;
        // A file that reads is in its one written form, so an add only appends its line.
        if (c.option == opt_add)
            append_entry(text, c.e);
        else
            text = format_table(entries);
        return replace_state_file(dir, "table", text);
    });
}

int store_entries(std::vector<entry> &entries)
{
    int dir = -1;
    int error = open_state(config().state, dir);
    if (error != 0)
        return error;
    std::string text;
    error = load_table(dir, entries, text);
    close(dir);
    return error;
}

int store_listing(std::string &text)
{
    std::vector<entry> entries;
    const int error = store_entries(entries);
    if (error == 0)
        text = render_listing(entries);
    return error;
}

int store_replace(const std::vector<entry> &entries, std::size_t capacity)
{
    std::vector<entry> table;
    for (const entry &e : entries) {
        if (const int error = apply_change(table, {opt_add, e}, capacity))
            return error;
    }
    return locked([&](int dir) {
        std::vector<entry> old;
        std::string text;
        // A damaged table is never overwritten.
        const int error = load_table(dir, old, text);
        return error != 0 ? error : replace_state_file(dir, "table", format_table(table));
    });
}

} // namespace dravelune
