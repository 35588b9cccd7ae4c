// SPDX-License-Identifier: GPL-2.0-or-later
// The requests that the facility sends to velkornd and its answers: one answer to each request, in
// turn, on a connection whose first request carries the caller's proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table.hpp"

namespace dravelune {

// The keeper's abstract unix socket: its name belongs to the network namespace it is bound in.
inline constexpr char keeper_name[] = "velkornd";

enum class request_kind : std::uint16_t { access = 1, change, listing, entries, replace };

struct keeper_request {
    request_kind kind = request_kind::access;
    change c{};               // a change
    std::uint32_t capacity{}; // a change or a replace
    std::vector<entry> entries;
};

struct keeper_answer {
    std::int32_t error = 0;
    std::string text;           // the listing's; once decoded, the whole body after the error
    std::vector<entry> entries; // the entries', sent after the text
};

// A message: a header of header_size bytes (magic, version, kind, the length of what follows),
// then its body. A request is at most max_request bytes, an answer at most max_answer.
inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t entry_size = 16;
inline constexpr std::size_t max_request = header_size + 8 + max_capacity * entry_size;
inline constexpr std::size_t max_answer = header_size + 4 + (std::size_t{4} << 20U);

// The monotonic clock, in milliseconds, that both ends' time limits count in: 64 bits on every ABI,
// so that a clock past 2^31 ms (24 days up) does not wrap on a 32-bit one.
std::int64_t now_ms();

std::string encode_request(const keeper_request &r);
std::string encode_answer(const keeper_answer &a);

// How much of a message the first bytes announce: its whole size once header_size bytes are there,
// 0 while fewer are, or -1 for bytes that are no message of this version or one past limit.
std::int64_t message_size(const char *data, std::size_t size, std::size_t limit);

// A whole message of message_size bytes: true with it decoded, false when it is malformed.
bool decode_request(const char *data, std::size_t size, keeper_request &r);
bool decode_answer(const char *data, std::size_t size, keeper_answer &a);

// The entries that a decoded answer's body carries: false when it carries none well-formed.
bool decode_entries(const std::string &body, std::vector<entry> &entries);

} // namespace dravelune
