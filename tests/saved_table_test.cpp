// SPDX-License-Identifier: GPL-2.0-or-later
// The saved table's text: what reads as which entries, the first problem of a bad table, and the written form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "saved_table.hpp"

namespace dravelune {

// For the comparisons and messages of GoogleTest, found by argument-dependent lookup.
bool operator==(const entry &a, const entry &b)
{
    // The remote endpoint counts as well as the key, so an entry that kept its protocol, local
    // address and local port but leads elsewhere compares as different.
    return a.protocol == b.protocol && a.local_addr == b.local_addr && a.local_port == b.local_port &&
           a.remote_addr == b.remote_addr && a.remote_port == b.remote_port;
}

void PrintTo(const entry &e, std::ostream *os)
{
    *os << format_saved_entry(e);
}

} // namespace dravelune

namespace {

using dravelune::entry;

// Puts the first octet in the highest byte: addr(192, 168, 1, 1) is 0xc0a80101. Arguments must
// stay within 0 to 255, since nothing masks them and a larger one would run into the octet before
// it.
constexpr std::uint32_t addr(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    // The operands are unsigned because 192 << 24 does not fit a signed 32-bit int; shifts bind
    // tighter than |, so the octets need no parentheses.
    return a << 24 | b << 16 | c << 8 | d;
}

// The values stand in the order protocol, local address, local port, remote address, remote port;
// 6 is TCP and 17 is UDP.
const entry web{6, addr(192, 168, 1, 1), 80, addr(10, 0, 0, 2), 800};
const entry dns{17, addr(0, 0, 0, 0), 53, addr(10, 0, 0, 53), 5353};
// Has the local address and port of web under the other protocol, so both can stand in one table.
const entry web_udp{17, addr(192, 168, 1, 1), 80, addr(10, 0, 0, 3), 80};
// Differs from web only in the last octet of the local address, which is enough for a key of its
// own.
const entry web_other_address{6, addr(192, 168, 1, 2), 80, addr(10, 0, 0, 2), 800};

// A text that must read without an error and the entries it must give, in the order of their
// lines.
struct good_case {
    const char *name;
    std::string text;
    std::vector<entry> entries;
};

TEST(SavedTable, ReadsEntriesInTheFilesOrder)
{
    // Only the second case carries the header line; the others show that a table reads without it.
    const good_case cases[] = {
        {"empty file", "", {}},
        {"header only", "# velkorn-save 1\n", {}},
        {"blank and comment lines", "\n \t\n# a comment\n   # indented comment\n", {}},
        {"one entry", "tcp 192.168.1.1/80 10.0.0.2/800\n", {web}},
        {"no final newline", "tcp 192.168.1.1/80 10.0.0.2/800", {web}},
        {"blanks and tabs around fields", " \ttcp\t \t192.168.1.1/80   10.0.0.2/800 \t\n", {web}},
        {"comment behind an entry", "tcp 192.168.1.1/80 10.0.0.2/800# web\n", {web}},
        {"order kept", "udp 0.0.0.0/53 10.0.0.53/5353\ntcp 192.168.1.1/80 10.0.0.2/800\n", {dns, web}},
        // The tool's own endpoint rules: leading zeros and signs are read as velkorn -A reads them.
        {"endpoint read as the tool reads it", "tcp 192.168.001.001/+80 010.0.0.2/0800\n", {web}},
        // A key is protocol, local address and local port: these three differ from each other.
        {"same port, other protocol or address",
         "tcp 192.168.1.1/80 10.0.0.2/800\nudp 192.168.1.1/80 10.0.0.3/80\ntcp 192.168.1.2/80 10.0.0.2/800\n",
         {web, web_udp, web_other_address}},
    };
    for (const auto &c : cases) {
        // New for each case, so that nothing read from one text can slip into the comparison of
        // the next.
        std::vector<entry> entries;
        saved_error error{};
        // With at most three entries in a case, the capacity of 16384 plays no part in the result
        // here.
        EXPECT_TRUE(read_saved_table(c.text, 16384, entries, error)) << c.name << ": " << error.reason;
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

struct bad_case {
    std::string text;
    std::size_t capacity;
    std::size_t line;
    // Compared as a whole, so a change of wording, quoting or escaping in the reader has to be
    // made here too.
    std::string reason;
};

TEST(SavedTable, RefusesWithTheFirstProblemsLineAndReason)
{
    const std::string ok = "tcp 192.168.1.1/80 10.0.0.2/800\n";
    const bad_case cases[] = {
        {"tcp 192.168.1.1/80\n", 16384, 1, "expected a protocol, a local and a remote endpoint"},
        {"# c\ntcp\n", 16384, 2, "expected a protocol, a local and a remote endpoint"},
        {ok + "tcp 1.2.3.4/80 5.6.7.8/90 extra\n", 16384, 2, "unexpected 'extra' after the remote endpoint"},
        {ok + "TCP 1.2.3.4/80 5.6.7.8/90\n", 16384, 2, "unknown protocol 'TCP' (tcp or udp)"},
        {ok + "icmp 1.2.3.4/80 5.6.7.8/90\n", 16384, 2, "unknown protocol 'icmp' (tcp or udp)"},
        {"tcp 1.2.3.4/0 5.6.7.8/90\n", 16384, 1, "bad local endpoint '1.2.3.4/0'"},
        {"tcp 1.2.3/80 5.6.7.8/90\n", 16384, 1, "bad local endpoint '1.2.3/80'"},
        {"tcp 1.2.3.4/80 5.6.7.8/61000\n", 16384, 1, "bad remote endpoint '5.6.7.8/61000'"},
        // Echoed fields show control bytes and backslashes as \xNN, and at most 64 bytes of a field.
        {"tcp 1.2.3.4/80 5.6.7.8/90\r\n", 16384, 1, "bad remote endpoint '5.6.7.8/90\\x0d'"},
        {ok + "\x1b]2;x\x07\\ 1.2.3.4/80 5.6.7.8/90\n", 16384, 2,
         "unknown protocol '\\x1b]2;x\\x07\\x5c' (tcp or udp)"},
        // So is every byte past ASCII: CSI (0x9b) drives an 8-bit terminal, as ESC [ does.
        {ok + "\x9b"
              "2J\xc3\xa9 1.2.3.4/80 5.6.7.8/90\n",
         16384, 2, "unknown protocol '\\x9b2J\\xc3\\xa9' (tcp or udp)"},
        {"tcp " + std::string(64, '1') + " 5.6.7.8/90\n", 16384, 1,
         "bad local endpoint '" + std::string(64, '1') + "'"},
        {"tcp " + std::string(100000, '1') + " 5.6.7.8/90\n", 16384, 1,
         "bad local endpoint '" + std::string(64, '1') + "...'"},
        {"tcp 1.2.3.4/80 0.0.0.0/90\n", 16384, 1, "remote address 0.0.0.0"},
        {std::string("tcp 1.2.3.4/80 5.6.7.8/90\0\n", 27), 16384, 1, "NUL byte in the line"},
        {ok + "\n" + "tcp 192.168.1.1/80 10.9.9.9/9\n", 16384, 3, "duplicate entry (first on line 1)"},
        {ok + "udp 1.1.1.1/1 2.2.2.2/2\nudp 1.1.1.1/2 2.2.2.2/2\n", 2, 3, "more than 2 entries, the table's capacity"},
        // A format this build does not know, and the texts of other programs: the first line that is no
        // comment shows it, or a byte-order mark before anything.
        {"# velkorn-save 2\n" + ok, 16384, 1, "unknown format 'velkorn-save 2' (this version reads velkorn-save 1)"},
        {"table ip dravelune {\n\tset keys {\n", 16384, 1, "not a velkorn-save file: 'table ip dravelune {'"},
        {"#!/usr/sbin/nft -f\n\nflush ruleset\n", 16384, 3, "not a velkorn-save file: 'flush ruleset'"},
        {"# Generated by iptables-save v1.8.9 on Thu Dec 24 10:00:00 2026\n*nat\n:PREROUTING ACCEPT [0:0]\n", 16384, 2,
         "not a velkorn-save file: '*nat'"},
        {"proto local                 remote\n\ntcp   192.168.1.1/80        10.0.0.2/800\n", 16384, 1,
         "not a velkorn-save file: 'proto local                 remote'"},
        {"\xef\xbb\xbf# velkorn-save 1\n" + ok, 16384, 1,
         "not a velkorn-save file (it begins with a byte-order mark): '# velkorn-save 1'"},
        {"\xef\xbb\xbf" + ok, 16384, 1,
         "not a velkorn-save file (it begins with a byte-order mark): 'tcp 192.168.1.1/80 10.0.0.2/800'"},
        // The first problem decides, even when a later line has another.
        {ok + "tcp 1.2.3.4/80\n" + ok, 16384, 2, "expected a protocol, a local and a remote endpoint"},
    };
    for (const auto &c : cases) {
        std::vector<entry> entries;
        saved_error error{};
        EXPECT_FALSE(read_saved_table(c.text, c.capacity, entries, error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_EQ(error.reason, c.reason) << c.text;
    }
}

// Five lines hold two entries under a capacity of 2: comments and blank lines take no room, and a
// table filled exactly to its capacity is still accepted.
TEST(SavedTable, CapacityCountsEntriesNotLines)
{
    std::vector<entry> entries;
    saved_error error{};
    EXPECT_TRUE(read_saved_table("# two\n\nudp 1.1.1.1/1 2.2.2.2/2\n# x\nudp 1.1.1.1/2 2.2.2.2/2\n", 2, entries, error))
        << error.reason;
    EXPECT_EQ(entries.size(), 2U);
}

TEST(SavedTable, WrittenEntriesReadBackUnchanged)
{
    // The third entry goes to the edges: the highest address, local port 60999, remote port 1, and
    // a remote address that is zero in every octet but the first.
    const std::vector<entry> written = {web, dns, {6, addr(255, 255, 255, 255), 60999, addr(1, 0, 0, 0), 1}};
    // The header brings its own final newline, as the expected text shows, so entries can be
    // appended straight to it.
    std::string text = saved_header;
    for (const entry &e : written)
        text += format_saved_entry(e);
    EXPECT_EQ(text, "# velkorn-save 1\n"
                    "# One forward a line: tcp or udp, the local and the remote endpoint; see velkorn-forwards(5).\n"
                    "tcp 192.168.1.1/80 10.0.0.2/800\n"
                    "udp 0.0.0.0/53 10.0.0.53/5353\n"
                    "tcp 255.255.255.255/60999 1.0.0.0/1\n");
    std::vector<entry> read;
    saved_error error{};
    // The capacity is exactly the number of entries written, so reading even one more than that
    // would be refused.
    ASSERT_TRUE(read_saved_table(text, written.size(), read, error)) << error.reason;
    EXPECT_EQ(read, written);
}

} // namespace
