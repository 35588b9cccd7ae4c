// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the endpoint parser against a plainly written model of the endpoint syntax.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "endpoint.hpp"

namespace {

// The six characters that isspace accepts in the C locale, whatever locale is set.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Blanks, at most one sign, digits, nothing after; base 10 always.
bool model_number(const std::string &text, long long min, long long max, long long &value)
{
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    long long magnitude = 0;
    bool huge = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        // Tested before multiplying, so magnitude stays near 10^13 at most and cannot overflow.
        // Once huge is set the remaining digits are still consumed, so i can reach the end of the
        // text.
        if (magnitude > 1000000000000LL)
            huge = true;
        else
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    // Refuses text without digits, such as "" or "+", and anything after them, even a blank: "80 "
    // fails. Here value is left unwritten.
    if (i == first_digit || i != text.size() || huge)
        return false;
    // Written even when out of range, so value counts only when the result is true.
    value = negative ? -magnitude : magnitude;
    return value >= min && value <= max;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    // Starting with one piece keeps empty ones: "1..2" gives "1", "" and "2", and model_number
    // then refuses the empty one.
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == separator)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

struct model_result {
    bool accepted;
    bool outputs_untouched; // failed before anything was stored
    std::uint32_t address;
    std::uint16_t port;
};

model_result model_endpoint(const std::string &text)
{
    model_result m{false, true, 0, 0};
    const std::size_t slash = text.find('/');
    long long port = 0;
    if (text.size() > 21 || slash == std::string::npos || !model_number(text.substr(slash + 1), 1, 60999, port))
        return m;
    m.outputs_untouched = false;
    m.port = static_cast<std::uint16_t>(port);
    const std::vector<std::string> pieces = split(text.substr(0, slash), '.');
    if (pieces.size() != 4)
        return m;
    for (const auto &piece : pieces) {
        long long octet = 0;
        if (!model_number(piece, 0, 255, octet))
            return m;
        m.address = m.address * 256 + static_cast<std::uint32_t>(octet);
    }
    m.accepted = true;
    return m;
}

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // parse_endpoint sees a C string, so the model must stop at the same NUL.
    text = text.substr(0, text.find('\0'));

    constexpr std::uint32_t address_mark = 0xa5a5a5a5;
    constexpr std::uint16_t port_mark = 0x5a5a;
    std::uint32_t address = address_mark;
    std::uint16_t port = port_mark;
    const int result = parse_endpoint(text.c_str(), &address, &port);
    const model_result m = model_endpoint(text);
    if (m.accepted) {
        require(result == 0);
        require(address == m.address);
        require(port == m.port);
    } else {
        require(result == -1);
        // When the port is valid but the address is not, the outputs are left unchecked.
        if (m.outputs_untouched)
            require(address == address_mark && port == port_mark);
    }

    // Neither range holds a negative number, so -1 can only mean refusal.
    const long ranges[][2] = {{0, 255}, {1, 60999}};
    for (const auto &range : ranges) {
        long long expected = 0;
        const long value = parse_number(text.c_str(), range[0], range[1]);
        if (model_number(text, range[0], range[1], expected))
            require(value == expected);
        else
            require(value == -1);
    }
    return 0;
}
