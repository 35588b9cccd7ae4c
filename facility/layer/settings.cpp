// SPDX-License-Identifier: GPL-2.0-or-later
// The facility's settings, read strictly and alike on every architecture, its faults and its journal.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings.hpp"
#include "state_dir.hpp"
#include "table.hpp"

namespace dravelune {
namespace {

const char *const point_names[point_count] = {"socket", "add", "delete", "clear", "open", "read", "close"};

// Errors are numbered below 4096 on Linux.
constexpr unsigned long max_error = 4095;

// A decimal of digits only, 1..max: no sign, no blank, no leading zero, no overflow.
bool read_count(const std::string &text, unsigned long max, unsigned long &value)
{
    if (text.empty() || text.size() > 9 || text[0] == '0')
        return false;
    unsigned long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    value = v;
    return true;
}

// An error by the C library's name for it (EIO) or by its number.
bool read_error(const std::string &text, int &error)
{
    unsigned long n = 0;
    if (read_count(text, max_error, n)) {
        error = static_cast<int>(n);
        return true;
    }
    for (int e = 1; e <= static_cast<int>(max_error); ++e) {
        const char *name = strerrorname_np(e);
        if (name != nullptr && text == name) {
            error = e;
            return true;
        }
    }
    return false;
}

// point:ERROR[@N], with the point's name exactly as listed.
bool read_fault(const std::string &item, fault *faults)
{
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos)
        return false;
    const std::size_t at = item.find('@', colon);
    const std::string name = item.substr(0, colon);
    const std::string error = item.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
    fault f{};
    if (at != std::string::npos && !read_count(item.substr(at + 1), 999999999, f.nth))
        return false;
    if (!read_error(error, f.error))
        return false;
    for (int p = 0; p < point_count; ++p) {
        if (name == point_names[p]) {
            faults[p] = f;
            return true;
        }
    }
    return false;
}

bool read_faults(const std::string &list, fault *faults)
{
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t stop = list.find(',', start);
        if (stop == std::string::npos)
            stop = list.size();
        if (!read_fault(list.substr(start, stop - start), faults))
            return false;
        start = stop + 1;
    }
    return true;
}

bool read_flag(const std::string &text, bool &value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

settings read_settings()
{
    settings s{};
    s.capacity = max_capacity;
    if (const char *state = getenv("DRAVELUNE_STATE"))
        s.state = state;
    if (const char *journal_file = getenv("DRAVELUNE_JOURNAL"))
        s.journal = journal_file;
    struct check {
        const char *name;
        bool (*read)(const std::string &, settings &);
    };
    const check checks[] = {
        {"DRAVELUNE_ABSENT", [](const std::string &v, settings &t) { return read_flag(v, t.absent); }},
        {"DRAVELUNE_UNPRIVILEGED", [](const std::string &v, settings &t) { return read_flag(v, t.unprivileged); }},
        {"DRAVELUNE_CAPACITY",
         [](const std::string &v, settings &t) {
             unsigned long n = 0;
             const bool ok = read_count(v, max_capacity, n);
             t.capacity = n;
             return ok;
         }},
        {"DRAVELUNE_FAIL",
         [](const std::string &v, settings &t) {
             // A fault counted over runs keeps its count in the state directory.
             bool ok = read_faults(v, t.faults);
             for (const fault &f : t.faults)
                 ok = ok && (f.nth == 0 || !t.state.empty());
             return ok;
         }},
    };
    for (const check &c : checks) {
        const char *value = getenv(c.name);
        if (value != nullptr && *value != '\0' && !c.read(value, s) && s.malformed.empty())
            s.malformed = std::string(c.name) + "=" + value;
    }
    return s;
}

// The Nth-time faults count calls across processes, in the state directory.
bool counted_call_is(point p, unsigned long nth)
{
    int dir = -1;
    int lock = -1;
    if (open_state(config().state, dir) != 0)
        return false;
    unsigned long counts[point_count] = {};
    if (lock_state(dir, lock) == 0) {
        std::string data;
        (void)read_state_file(dir, "counters", data);
        for (int i = 0; i < point_count; ++i) {
            const std::string key = std::string(point_names[i]) + ' ';
            const std::size_t at = data.find(key);
            if (at != std::string::npos && (at == 0 || data[at - 1] == '\n'))
                counts[i] = strtoul(data.c_str() + at + key.size(), nullptr, 10);
        }
        ++counts[p];
        std::string text;
        for (int i = 0; i < point_count; ++i)
            text += std::string(point_names[i]) + ' ' + std::to_string(counts[i]) + '\n';
        (void)replace_state_file(dir, "counters", text);
        close(lock);
    }
    close(dir);
    return counts[p] == nth;
}

} // namespace

// Read on first use: a global with a constructor might be set up only after the library's own
// constructor has run.
const settings &config()
{
    static const settings loaded = read_settings();
    return loaded;
}

int injected(point p)
{
    const fault &f = config().faults[p];
    if (f.error == 0)
        return 0;
    if (f.nth == 0)
        return f.error;
    return counted_call_is(p, f.nth) ? f.error : 0;
}

void journal(const std::string &line)
{
    if (config().journal.empty())
        return;
    // A program name may hold any byte; one line stays one line, and no terminal escape reaches a reader.
    std::string text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            static const char digits[] = "0123456789abcdef";
            text += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
        } else {
            text += c;
        }
    }
    (void)append_to_file(config().journal, text + '\n');
}

std::string error_text(int error)
{
    if (error == 0)
        return "0";
    const char *name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

} // namespace dravelune
