// SPDX-License-Identifier: GPL-2.0-or-later
// Accepted and rejected endpoint texts, with the values they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "endpoint.hpp"

namespace {

constexpr std::uint32_t addr(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

// Both bounds are inclusive. An expected value of -1 means refusal, which is unambiguous because
// the ranges used here start at 0 or 1.
struct number_case {
    const char *text;
    long min;
    long max;
    long expected;
};

TEST(ParseNumber, AcceptsWholeDecimalsInRangeOnly)
{
    // The whole text must be a number, so white space is accepted in front but not behind. The
    // range applies to the full value before any narrowing: 4294967297 must not pass as 1.
    const number_case cases[] = {
        {"0", 0, 255, 0},
        {"255", 0, 255, 255},
        {"256", 0, 255, -1},
        {"1", 1, 60999, 1},
        {"60999", 1, 60999, 60999},
        {"61000", 1, 60999, -1},
        {"0", 1, 60999, -1},
        {"010", 0, 255, 10},  // base 10, not octal
        {"0x10", 0, 255, -1}, // stops at the x
        {"+7", 0, 255, 7},
        {"-0", 0, 255, 0},
        {"-1", 0, 255, -1},
        {" \t9", 0, 255, 9},       // leading white space
        {"\n\r\v\f+9", 0, 255, 9}, // all of isspace, before the sign too
        {"9 ", 0, 255, -1},        // trailing white space
        {"9\n", 0, 255, -1},
        {"", 0, 255, -1},
        {"+", 0, 255, -1},
        {" ", 0, 255, -1},
        {"12a", 0, 255, -1},
        {"99999999999999999999999", 0, 255, -1}, // clamped by strtol
        {"-99999999999999999999999", 0, 255, -1},
        {"4294967296", 0, 255, -1}, // 2^32 wraps to 0 if truncated to 32 bits
        {"4294967297", 0, 255, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_number(c.text, c.min, c.max), c.expected) << '"' << c.text << '"';
}

// The address and port are compared only for accepted texts; rejected rows carry zeros as filler.
struct endpoint_case {
    std::string text;
    bool accepted;
    std::uint32_t address;
    std::uint16_t port;
};

TEST(Endpoint, AcceptsAndRejectsAsTheSyntaxSays)
{
    // Each field follows the leniency of parse_number, so signs, leading zeros and leading blanks
    // pass, while a missing or additional field does not. Ports run from 1 to 60999. The longest
    // plain form has 15 characters of address, a slash and 5 digits, 21 in all, and that is also
    // the limit: one more leading zero makes a valid value fail.
    const endpoint_case cases[] = {
        {"1.2.3.4/80", true, addr(1, 2, 3, 4), 80},
        {"192.168.1.1/80", true, addr(192, 168, 1, 1), 80},
        {"0.0.0.0/1", true, 0, 1},
        {"255.255.255.255/60999", true, 0xffffffffU, 60999}, // 21 characters
        {"001.002.003.004/0080", true, addr(1, 2, 3, 4), 80},
        {"+1.+2.+3.+4/+80", true, addr(1, 2, 3, 4), 80},
        {"-0.2.3.4/80", true, addr(0, 2, 3, 4), 80},
        {"1.2.3.4/ 80", true, addr(1, 2, 3, 4), 80},
        {" 1. 2. 3. 4/80", true, addr(1, 2, 3, 4), 80},
        {"1.2.3.4/1", true, addr(1, 2, 3, 4), 1},
        {"1.2.3.4/0", false, 0, 0},
        {"1.2.3.4/61000", false, 0, 0},
        {"1.2.3.4/65535", false, 0, 0},
        {"1.2.3.4/", false, 0, 0},
        {"1.2.3.4", false, 0, 0},
        {"1.2.3/80", false, 0, 0},
        {"1.2.3.4.5/80", false, 0, 0},
        {"1..3.4/80", false, 0, 0},
        {".1.2.3/80", false, 0, 0},
        {"1.2.3./80", false, 0, 0},
        {"256.1.1.1/80", false, 0, 0},
        {"1.2.3.256/80", false, 0, 0},
        {"1.2.3.-1/80", false, 0, 0},
        {"1.2.3.4 /80", false, 0, 0},
        {"1.2.3.4/80 ", false, 0, 0},
        {"1.2.3.4/80/90", false, 0, 0},
        {"1.2.3.4/8o", false, 0, 0},
        {"0x1.2.3.4/80", false, 0, 0},
        {"1.2.3.4/0x50", false, 0, 0},
        {"", false, 0, 0},
        {"/", false, 0, 0},
        {"1.2.3.4294967297/80", false, 0, 0},
        {"1.2.3.4/4294967377", false, 0, 0}, // 2^32 + 81
        {"1.2.3.4/99999999999999999999", false, 0, 0},
        // 22 characters and more never fit the working copy, whatever their prefix.
        {"255.255.255.255/609990", false, 0, 0},
        {"001.002.003.004/00080", true, addr(1, 2, 3, 4), 80}, // 21 characters
        {"001.002.003.004/000080", false, 0, 0},
        {"1.2.3.4/80" + std::string(100, ' '), false, 0, 0},
    };
    for (const auto &c : cases) {
        // The outputs start with values that no accepted row expects, so a parser that returned 0
        // without storing anything would be caught, even for 0.0.0.0.
        std::uint32_t address = 0xdeadbeef;
        std::uint16_t port = 0xbeef;
        const int result = parse_endpoint(c.text.c_str(), &address, &port);
        if (c.accepted) {
            EXPECT_EQ(result, 0) << '"' << c.text << '"';
            EXPECT_EQ(address, c.address) << '"' << c.text << '"';
            EXPECT_EQ(port, c.port) << '"' << c.text << '"';
        } else {
            // After a refusal only the result is checked; nothing is promised about what the
            // outputs then hold.
            EXPECT_EQ(result, -1) << '"' << c.text << '"';
        }
    }
}

TEST(Endpoint, KeepsAddressInNativeByteOrder)
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    ASSERT_EQ(parse_endpoint("1.2.3.4/80", &address, &port), 0);
    unsigned char bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    // On a little-endian machine the native value 0x01020304 lies in memory as 4, 3, 2, 1, whereas
    // network order would give 1, 2, 3, 4. The expected bytes hold for little-endian machines
    // only.
    const unsigned char little_endian[] = {4, 3, 2, 1};
    EXPECT_EQ(memcmp(bytes, little_endian, sizeof bytes), 0);
}

} // namespace
