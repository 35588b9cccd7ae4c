// SPDX-License-Identifier: GPL-2.0-or-later
// The saved table's lines: one entry a line, blanks between fields, comments from '#'.
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

#include "endpoint.hpp"
#include "saved_table.hpp"
#include "tool_options.hpp"

namespace {

using dravelune::entry;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The fields of a line up to its comment.
std::vector<std::string> fields_of(std::string_view line)
{
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            fields.emplace_back(line.substr(start, i - start));
    }
    return fields;
}

const char format_name[] = "velkorn-save";
const char format_version[] = "1";

// The first line, when it names a format other than the one this build reads: "# velkorn-save 2".
bool unknown_format(std::string_view first, std::string &reason)
{
    if (first.empty() || first[0] != '#')
        return false;
    // fields_of stops at a '#': the comment's words are read from behind its mark.
    const std::vector<std::string> words = fields_of(first.substr(1));
    if (words.size() != 2 || words[0] != format_name || words[1] == format_version)
        return false;
    reason = "unknown format '" + shown(words[0] + ' ' + words[1]) + "' (this version reads " + format_name + ' ' +
             format_version + ")";
    return true;
}

// One line: true with no entry for a blank or comment line, true with an entry, or false with the reason.
// The first line that holds anything but a comment shows what the file is: an entry's line begins with
// its protocol, the lines of an nft ruleset, iptables-save or a listing of velkorn -L with other words.
bool parse_line(std::string_view line, bool first_fields, bool &has_entry, entry &e, std::string &reason)
{
    has_entry = false;
    if (line.find('\0') != std::string_view::npos) {
        reason = "NUL byte in the line";
        return false;
    }
    const std::vector<std::string> fields = fields_of(line);
    if (fields.empty())
        return true;
    if (first_fields && fields[0] != "tcp" && fields[0] != "udp") {
        reason = "not a velkorn-save file: '" + shown(std::string(line)) + "'";
        return false;
    }
    if (fields.size() < 3) {
        reason = "expected a protocol, a local and a remote endpoint";
        return false;
    }
    if (fields.size() > 3) {
        reason = "unexpected '" + shown(fields[3]) + "' after the remote endpoint";
        return false;
    }
    if (fields[0] == "tcp") {
        e.protocol = 6;
    } else if (fields[0] == "udp") {
        e.protocol = 17;
    } else {
        reason = "unknown protocol '" + shown(fields[0]) + "' (tcp or udp)";
        return false;
    }
    if (parse_endpoint(fields[1].c_str(), &e.local_addr, &e.local_port) != 0) {
        reason = "bad local endpoint '" + shown(fields[1]) + "'";
        return false;
    }
    if (parse_endpoint(fields[2].c_str(), &e.remote_addr, &e.remote_port) != 0) {
        reason = "bad remote endpoint '" + shown(fields[2]) + "'";
        return false;
    }
    // parse_endpoint gives no port 0; the remote address is the add rule left to check.
    if (e.remote_addr == 0) {
        reason = "remote address 0.0.0.0";
        return false;
    }
    has_entry = true;
    return true;
}

} // namespace

const char saved_header[] =
    "# velkorn-save 1\n"
    "# One forward a line: tcp or udp, the local and the remote endpoint; see velkorn-forwards(5).\n";

std::string format_saved_entry(const entry &e)
{
    return std::string(dravelune::protocol_name(e.protocol)) + ' ' +
           dravelune::endpoint_text(e.local_addr, e.local_port) + ' ' +
           dravelune::endpoint_text(e.remote_addr, e.remote_port) + '\n';
}

bool read_saved_table(const std::string &text, std::size_t capacity, std::vector<entry> &entries, saved_error &error)
{
    entries.clear();
    // The line on which each key was first given.
    std::map<std::tuple<int, std::uint32_t, std::uint16_t>, std::size_t> first_line;
    std::size_t number = 0;
    std::size_t start = 0;
    bool fields_seen = false;
    // A byte-order mark is no part of the format: the editor that wrote it wrote another text.
    static const char byte_order_mark[] = "\xef\xbb\xbf";
    if (text.compare(0, sizeof byte_order_mark - 1, byte_order_mark) == 0) {
        const std::string rest =
            text.substr(sizeof byte_order_mark - 1, text.find('\n') - (sizeof byte_order_mark - 1));
        error = {1, "not a velkorn-save file (it begins with a byte-order mark): '" + shown(rest) + "'"};
        return false;
    }
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (number == 1 && unknown_format(line, error.reason)) {
            error.line = number;
            return false;
        }
        bool has_entry = false;
        entry e{};
        if (!parse_line(line, !fields_seen, has_entry, e, error.reason)) {
            error.line = number;
            return false;
        }
        fields_seen = fields_seen || has_entry;
        if (!has_entry)
            continue;
        const auto [at, fresh] = first_line.emplace(std::make_tuple(e.protocol, e.local_addr, e.local_port), number);
        if (!fresh) {
            error = {number, "duplicate entry (first on line " + std::to_string(at->second) + ")"};
            return false;
        }
        if (entries.size() == capacity) {
            error = {number, "more than " + std::to_string(capacity) + " entries, the table's capacity"};
            return false;
        }
        entries.push_back(e);
    }
    return true;
}
