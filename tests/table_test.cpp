// SPDX-License-Identifier: GPL-2.0-or-later
// The facility's rules and its table file, without a process around them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_table.hpp"
#include "table.hpp"

namespace {

using namespace dravelune;

// The facility reads the record exactly as the tool writes it.
using record = forward_entry;
// request() copies a whole record into a buffer of record_size bytes and hands over plain bytes,
// so a change of a field's size or some padding would overrun that buffer or shift what
// check_request reads.
static_assert(sizeof(record) == record_size, "the wire record is 20 bytes");

constexpr std::uint32_t a1234 = 0x01020304;
constexpr std::uint32_t a5678 = 0x05060708;

// A request as the facility carries it out: the checks that need no table, then the table's own.
int request(std::vector<entry> &table, int option, const record &r, std::size_t length, std::size_t capacity)
{
    // Holds one record, whatever length the caller claims: the case "long" passes 24 for these 20
    // bytes, so the length has to be refused before the bytes are read that far.
    unsigned char bytes[record_size];
    memcpy(bytes, &r, sizeof r);
    change c{};
    const int error = check_request(option, bytes, length, c);
    // A request refused for its form does not reach the table; apply_change sees only a change
    // that check_request has accepted and filled in.
    return error != 0 ? error : apply_change(table, c, capacity);
}

// One request against the same table of three entries, the errno value it must return, with 0 for
// success, and the table it must leave behind.
struct rule_case {
    const char *what;
    int option;
    record r;
    // The length claimed for the record, which need not be its size: 16, 19 and 24 are refused for
    // an add or a delete, while a clear passes even with 0.
    std::size_t length;
    int expected;
    std::string table_after; // the whole table's file text behind its header
};

TEST(FacilityRules, RefuseAsAKernelDoes)
{
    // a and c share address and port and differ in protocol, so deleting the UDP entry must leave
    // the TCP one in place.
    const std::string a = "tcp 1.2.3.4 80 5.6.7.8 800\n";
    const std::string b = "tcp 1.2.3.5 80 5.6.7.8 801\n";
    const std::string c = "udp 1.2.3.4 80 5.6.7.8 802\n";
    const std::string all = a + b + c;
    constexpr std::uint32_t a1235 = 0x01020305;
    // The deletes name a remote of 0 and port 0 and still succeed, as they go by protocol, local
    // address and local port alone; an add with either at 0 is refused. New entries go to the end
    // of the table.
    const rule_case cases[] = {
        {"new entry", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 20, 0, all + "tcp 1.2.3.4 81 5.6.7.8 800\n"},
        {"same key", opt_add, {6, 0, a1234, a5678, 80, 900, 0}, 20, EEXIST, all},
        {"same port, other address",
         opt_add,
         {6, 0, 0x01020306, a5678, 80, 900, 0},
         20,
         0,
         all + "tcp 1.2.3.6 80 5.6.7.8 900\n"},
        {"other first octet only",
         opt_add,
         {6, 0, 0x07020304, a5678, 80, 900, 0},
         20,
         0,
         all + "tcp 7.2.3.4 80 5.6.7.8 900\n"},
        {"same port and address, other protocol",
         opt_add,
         {17, 0, a1235, a5678, 80, 900, 0},
         20,
         0,
         all + "udp 1.2.3.5 80 5.6.7.8 900\n"},
        {"short", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 19, EINVAL, all},
        {"long", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 24, EINVAL, all},
        {"protocol -1", opt_add, {-1, 0, a1234, a5678, 81, 800, 0}, 20, EINVAL, all},
        {"protocol 1", opt_add, {1, 0, a1234, a5678, 81, 800, 0}, 20, EINVAL, all},
        {"local port 0", opt_add, {6, 0, a1234, a5678, 0, 800, 0}, 20, EINVAL, all},
        {"remote port 0", opt_add, {6, 0, a1234, a5678, 81, 0, 0}, 20, EINVAL, all},
        {"remote address 0", opt_add, {6, 0, a1234, 0, 81, 800, 0}, 20, EINVAL, all},
        {"delete first", opt_delete, {6, 0, a1234, 0, 80, 0, 0}, 20, 0, b + c},
        {"delete middle", opt_delete, {6, 0, a1235, 0, 80, 0, 0}, 20, 0, a + c},
        {"delete last", opt_delete, {17, 0, a1234, 0, 80, 0, 0}, 20, 0, a + b},
        {"delete other protocol", opt_delete, {17, 0, a1235, 0, 80, 0, 0}, 20, ENOENT, all},
        {"delete other port", opt_delete, {6, 0, a1234, 0, 81, 0, 0}, 20, ENOENT, all},
        {"delete short", opt_delete, {6, 0, a1234, 0, 80, 0, 0}, 16, EINVAL, all},
        {"delete protocol -1", opt_delete, {-1, 0, a1234, 0, 80, 0, 0}, 20, EINVAL, all},
        {"clear", opt_clear, {-1, 0, 0, 0, 0, 0, 0}, 20, 0, ""},
        {"clear, any length", opt_clear, {-1, 0, 0, 0, 0, 0, 0}, 0, 0, ""},
    };
    for (const auto &k : cases) {
        const std::string text = "dravelune-table 1\n" + all;
        // Parsed anew for each case, so the cases do not depend on their order.
        std::vector<entry> table;
        ASSERT_TRUE(parse_table(text.data(), text.size(), table));
        EXPECT_EQ(request(table, k.option, k.r, k.length, max_capacity), k.expected) << k.what;
        // Compared after a refusal as well, because an error must leave the table as it was.
        EXPECT_EQ(format_table(table), "dravelune-table 1\n" + k.table_after) << k.what;
    }
}

TEST(FacilityRules, RefuseAnAddToAFullTableAfterADuplicate)
{
    std::vector<entry> table;
    // Ports 1 to 3 give three different keys; the third fills the capacity of 3 exactly and must
    // still succeed.
    for (std::uint16_t port = 1; port <= 3; ++port) {
        const record r{6, 0, a1234, a5678, port, 800, 0};
        EXPECT_EQ(request(table, opt_add, r, sizeof r, 3), 0);
    }
    const record fresh{6, 0, a1234, a5678, 4, 800, 0};
    EXPECT_EQ(request(table, opt_add, fresh, sizeof fresh, 3), ENOSPC);
    // Port 3 is in the table already, with remote port 800 instead of 900: the key alone makes a
    // duplicate. The table is full as well, so the result shows which check comes first.
    const record again{6, 0, a1234, a5678, 3, 900, 0};
    EXPECT_EQ(request(table, opt_add, again, sizeof again, 3), EEXIST)
        << "an existing entry is told before a full table";
    EXPECT_EQ(table.size(), 3U);
}

TEST(FacilityTable, KeepsEntriesThroughItsFileInOrder)
{
    const std::vector<entry> table = {
        {17, 0xffffffff, 65535, 0x0a000002, 1},
        {6, 0, 80, a5678, 800},
        {6, a1234, 80, a5678, 800},
    };
    const std::string text = format_table(table);
    EXPECT_EQ(text, "dravelune-table 1\n"
                    "udp 255.255.255.255 65535 10.0.0.2 1\n"
                    "tcp 0.0.0.0 80 5.6.7.8 800\n"
                    "tcp 1.2.3.4 80 5.6.7.8 800\n");
    std::vector<entry> read;
    ASSERT_TRUE(parse_table(text.data(), text.size(), read));
    // Guards the loop below, which uses one index for both tables.
    ASSERT_EQ(read.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(read[i].protocol, table[i].protocol);
        EXPECT_EQ(read[i].local_addr, table[i].local_addr);
        EXPECT_EQ(read[i].local_port, table[i].local_port);
        EXPECT_EQ(read[i].remote_addr, table[i].remote_addr);
        EXPECT_EQ(read[i].remote_port, table[i].remote_port);
    }
    EXPECT_EQ(render_listing(table), "proto local                 remote\n"
                                     "udp   255.255.255.255/65535 10.0.0.2/1\n"
                                     "tcp   0.0.0.0/80            5.6.7.8/800\n"
                                     "tcp   1.2.3.4/80            5.6.7.8/800\n");
}

// n distinct lines of a table file.
std::string many(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += "tcp 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " 80 5.6.7.8 800\n";
    return text;
}

TEST(FacilityTable, RejectsAFileThatIsNotAWholeTable)
{
    const std::string header = "dravelune-table 1\n";
    const std::string line = "tcp 1.2.3.4 80 5.6.7.8 800\n";
    // This form is stricter than the saved table's: a leading zero, a plus sign, a doubled blank
    // or a blank at the end of a line refuses the whole file. In the last case each line is valid
    // and distinct, so only their number can be the reason.
    const std::string bad[] = {
        "",
        "dravelune-table 2\n",
        "dravelune-table 1",
        header + "tcp 1.2.3.4 80 5.6.7.8 800", // torn: no newline
        header + "icmp 1.2.3.4 80 5.6.7.8 800\n",
        header + "tcp 1.2.3 80 5.6.7.8 800\n",
        header + "tcp 1.2.3.256 80 5.6.7.8 800\n",
        header + "tcp 1.2.3.04 80 5.6.7.8 800\n",
        header + "tcp 1.2.3.4 0 5.6.7.8 800\n",
        header + "tcp 1.2.3.4 65536 5.6.7.8 800\n",
        header + "tcp 1.2.3.4 80 0.0.0.0 800\n",
        header + "tcp 1.2.3.4 80 5.6.7.8 +800\n",
        header + "tcp 1.2.3.4  80 5.6.7.8 800\n",
        header + "tcp 1.2.3.4 80 5.6.7.8 800 \n",
        header + line + line,                           // duplicate key
        header + line + "tcp 1.2.3.4 80 9.9.9.9 900\n", // duplicate key, other remote
        header + "\n",
        header + many(max_capacity + 1), // more entries than a table holds
    };
    for (const auto &text : bad) {
        std::vector<entry> read;
        EXPECT_FALSE(parse_table(text.data(), text.size(), read)) << text;
    }
}

// A text that must be accepted, with the number of entries expected from it.
struct whole_case {
    const char *what;
    std::string text; // behind the header
    std::size_t entries;
};

TEST(FacilityTable, ReadsEveryWholeTable)
{
    // Each pair of keys differs in one part only, so a duplicate check that overlooked that part
    // would refuse the file. 255 and 127 differ just in the top bit of the first octet. The full
    // table is one entry smaller than the one refused above.
    const whole_case cases[] = {
        {"empty", "", 0},
        {"keys that differ only in the first octet", "tcp 1.2.3.4 80 5.6.7.8 800\ntcp 7.2.3.4 80 5.6.7.8 800\n", 2},
        {"keys that differ only in the protocol", "tcp 1.2.3.4 80 5.6.7.8 800\nudp 1.2.3.4 80 5.6.7.8 800\n", 2},
        {"keys that differ only in the port", "udp 1.2.3.4 80 5.6.7.8 800\nudp 1.2.3.4 81 5.6.7.8 800\n", 2},
        {"highest octets and port", "udp 255.255.255.255 65535 5.6.7.8 800\nudp 127.255.255.255 65535 5.6.7.8 800\n",
         2},
        {"full", many(max_capacity), max_capacity},
    };
    for (const auto &c : cases) {
        const std::string text = "dravelune-table 1\n" + c.text;
        std::vector<entry> read;
        EXPECT_TRUE(parse_table(text.data(), text.size(), read)) << c.what;
        EXPECT_EQ(read.size(), c.entries) << c.what;
    }
}

} // namespace
