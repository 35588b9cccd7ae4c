// The emulated facility's rules and its table file, without a process around them.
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
static_assert(sizeof(record) == record_size, "the wire record is 20 bytes");

constexpr std::uint32_t a1234 = 0x01020304;
constexpr std::uint32_t a5678 = 0x05060708;

struct rule_case {
    const char *what;
    int option;
    record r;
    std::size_t length;
    int expected;
};

TEST(FacilityRules, RefuseAsAKernelDoes)
{
    // The table holds tcp 1.2.3.4/80 -> 5.6.7.8/800 before each case.
    const rule_case cases[] = {
        {"new entry", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 20, 0},
        {"same key, other protocol", opt_add, {17, 0, a1234, a5678, 80, 800, 0}, 20, 0},
        {"same key", opt_add, {6, 0, a1234, a5678, 80, 900, 0}, 20, EEXIST},
        {"short", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 19, EINVAL},
        {"long", opt_add, {6, 0, a1234, a5678, 81, 800, 0}, 24, EINVAL},
        {"protocol -1", opt_add, {-1, 0, a1234, a5678, 81, 800, 0}, 20, EINVAL},
        {"protocol 1", opt_add, {1, 0, a1234, a5678, 81, 800, 0}, 20, EINVAL},
        {"local port 0", opt_add, {6, 0, a1234, a5678, 0, 800, 0}, 20, EINVAL},
        {"remote port 0", opt_add, {6, 0, a1234, a5678, 81, 0, 0}, 20, EINVAL},
        {"remote address 0", opt_add, {6, 0, a1234, 0, 81, 800, 0}, 20, EINVAL},
        {"delete present", opt_delete, {6, 0, a1234, 0, 80, 0, 0}, 20, 0},
        {"delete other protocol", opt_delete, {17, 0, a1234, 0, 80, 0, 0}, 20, ENOENT},
        {"delete other port", opt_delete, {6, 0, a1234, 0, 81, 0, 0}, 20, ENOENT},
        {"delete short", opt_delete, {6, 0, a1234, 0, 80, 0, 0}, 16, EINVAL},
        {"delete protocol -1", opt_delete, {-1, 0, a1234, 0, 80, 0, 0}, 20, EINVAL},
        {"clear", opt_clear, {-1, 0, 0, 0, 0, 0, 0}, 20, 0},
    };
    for (const auto &c : cases) {
        std::vector<entry> table = {{6, a1234, 80, a5678, 800}};
        unsigned char bytes[32] = {};
        memcpy(bytes, &c.r, sizeof c.r);
        EXPECT_EQ(apply_request(table, c.option, bytes, c.length, max_capacity), c.expected) << c.what;
        const std::size_t expected_size = c.expected != 0 ? 1 : c.option == opt_add ? 2 : 0;
        EXPECT_EQ(table.size(), expected_size) << c.what;
    }
}

TEST(FacilityRules, RefuseAnAddToAFullTable)
{
    std::vector<entry> table;
    for (std::uint16_t port = 1; port <= 3; ++port) {
        const record r{6, 0, a1234, a5678, port, 800, 0};
        EXPECT_EQ(apply_request(table, opt_add, &r, sizeof r, 3), 0);
    }
    const record r{6, 0, a1234, a5678, 4, 800, 0};
    EXPECT_EQ(apply_request(table, opt_add, &r, sizeof r, 3), ENOSPC);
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

TEST(FacilityTable, RejectsAFileThatIsNotAWholeTable)
{
    const std::string header = "dravelune-table 1\n";
    const std::string line = "tcp 1.2.3.4 80 5.6.7.8 800\n";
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
        header + line + line, // duplicate key
        header + "\n",
    };
    for (const auto &text : bad) {
        std::vector<entry> read;
        EXPECT_FALSE(parse_table(text.data(), text.size(), read)) << text;
    }
    std::vector<entry> read;
    EXPECT_TRUE(parse_table(header.data(), header.size(), read));
    EXPECT_TRUE(read.empty());
}

} // namespace
