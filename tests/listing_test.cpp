// SPDX-License-Identifier: GPL-2.0-or-later
// The listing's block copy: the bytes, statuses and messages of the line-by-line copy, on files and on scripted
// streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernel_table.hpp"
#include "listing_model.hpp"

namespace {

// Checks copy_listing in two ways: against hand-written bytes on temporary files, and against
// line_by_line_copy on the scripted streams of run_copy. The file cases pin the piece rule itself,
// so a mistake that both copies shared would still show. The stream tests give both copies the
// same input and compare status, output and error text, first on chosen edges with a known status,
// then on random mixes. run_copy builds its stream state anew for each run, so a fault that fires
// once meets both copies.
std::string x(std::size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Returns what copy_listing wrote for data, and expects status 0. The rewind of out both flushes
// what is still buffered and is the positioning call stdio needs between writing and reading one
// stream.
std::string copy_file(const std::string &data)
{
    FILE *table = tmpfile();
    FILE *out = tmpfile();
    EXPECT_NE(table, nullptr);
    EXPECT_NE(out, nullptr);
    fwrite(data.data(), 1, data.size(), table);
    rewind(table);
    EXPECT_EQ(copy_listing(table, out), 0);
    rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;)
        text.append(buffer, n);
    fclose(table);
    fclose(out);
    return text;
}

struct file_case {
    const char *what;
    // A std::string, since data may hold NULs; such literals are built with an explicit length.
    std::string data;
    std::string expected;
};

TEST(Listing, WritesEachPieceOfAFileFollowedByANewline)
{
    // A piece is what fgets puts in 256 bytes: at most 255 characters, ending early after a
    // newline. So 255 characters and a newline make two pieces, the second only the newline, and
    // three newlines come out; 600 characters make pieces of 255, 255 and 90.
    const file_case cases[] = {
        {"empty", "", ""},
        {"two lines", "a\nb\n", "a\n\nb\n\n"},
        {"last line unended", "a\nlast", "a\n\nlast\n"},
        {"254 characters", x(254) + "\n", x(254) + "\n\n"},
        {"255 characters: the newline is a piece of its own", x(255) + "\n", x(255) + "\n\n\n"},
        {"256 characters", x(256) + "\n", x(255) + "\nx\n\n"},
        {"254, 255, 256 in a row", x(254, 'a') + "\n" + x(255, 'b') + "\n" + x(256, 'c') + "\n",
         x(254, 'a') + "\n\n" + x(255, 'b') + "\n\n\n" + x(255, 'c') + "\nc\n\n"},
        {"255 at the end unended", x(255), x(255) + "\n"},
        {"600 unended", x(600), x(255) + "\n" + x(255) + "\n" + x(90) + "\n"},
        {"NUL cuts the rest of its piece, not the added newline", std::string("ab\0cd\nef\n", 9), "ab\nef\n\n"},
        {"NUL first", std::string("\0abc\n", 5), "\n"},
        {"NUL in a 255 piece", x(100) + std::string(1, '\0') + x(154) + x(3, 'y') + "\n", x(100) + "\n" + "yyy\n\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(copy_file(c.data), c.expected) << c.what;
}

struct stream_case {
    const char *what;
    listing_input input;
    std::size_t capacity;
    // The status expected of both copies.
    int result;
};

// Each line takes length + 1 bytes, and its letter changes from line to line, so a lost or
// repeated line shows in the comparison.
std::string lines(std::size_t count, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += x(length, static_cast<char>('a' + i % 26)) + "\n";
    return text;
}

constexpr std::size_t all = std::string::npos;

TEST(Listing, EqualsTheLineByLineCopyOnEdgeStreams)
{
    const std::string header = "proto local                 remote\n";
    const std::string table = header + lines(3, 40);
    std::string every_offset;
    // Line lengths run from 0 to 70 and start over, so line ends keep shifting against a fixed
    // block size.
    for (std::size_t i = 0; every_offset.size() < 300000; ++i)
        every_offset += x(i % 71, static_cast<char>('a' + i % 26)) + "\n";
    std::string scattered_nuls = lines(3000, 70);
    // 997 is 3 more than a multiple of the 71-byte line, so the NULs move three columns each time.
    // Some replace a newline: the one at 7 + 21 * 997 = 20944 falls in column 70 and joins two
    // lines.
    for (std::size_t i = 7; i < scattered_nuls.size(); i += 997)
        scattered_nuls[i] = '\0';
    // The EAGAIN cases still end in -1, because the stream's error flag outlasts the fault and is
    // checked after the loop. In "output full at the end" the four lines of the table gain four
    // newlines, so room for three leaves the output one byte short.
    const stream_case cases[] = {
        {"empty", {""}, all, 0},
        {"table", {table}, all, 0},
        {"one byte a read", {table, 1}, all, 0},
        {"254, 255, 256 a byte a read", {lines(1, 254) + lines(1, 255) + lines(1, 256), 1}, all, 0},
        {"a line longer than a block", {x(70000) + "\n" + x(70000)}, all, 0},
        {"pieces across blocks", {lines(2000, 99), 1000}, all, 0},
        {"NULs across blocks", {scattered_nuls, 4093}, all, 0},
        {"lines ending at every offset across blocks", {every_offset}, all, 0},
        {"only newlines", {x(20000, '\n')}, all, 0},
        {"pieces of 64 and 65 bytes", {lines(3000, 63) + lines(3000, 64)}, all, 0},
        {"only NULs", {std::string(600, '\0')}, all, 0},
        {"read fails after the header", {table, 0, {{header.size(), EIO}}}, all, -1},
        {"read fails inside a piece", {table, 0, {{header.size() + 10, EIO}}}, all, -1},
        {"read fails at once", {table, 0, {{0, EIO}}}, all, -1},
        {"read fails after a 255 piece", {x(255) + x(9), 0, {{255, EIO}}}, all, -1},
        {"read fails after blocks", {lines(2000, 99), 0, {{150000, ENOMEM}}}, all, -1},
        {"EAGAIN inside a piece hands it over", {table, 0, {{header.size() + 10, EAGAIN}}}, all, -1},
        {"EAGAIN twice", {table, 0, {{header.size() + 10, EAGAIN}, {header.size() + 10, EAGAIN}}}, all, -1},
        {"EAGAIN at a piece's start", {table, 0, {{header.size(), EAGAIN}}}, all, -1},
        {"EAGAIN then EOF", {table, 0, {{table.size() - 3, EAGAIN}}}, all, -1},
        {"output fails at once, short", {table}, 0, -1},
        {"output fails at once, long", {lines(300, 40)}, 0, -1},
        {"output fails midway", {lines(2000, 99)}, 5000, -1},
        {"output full at the end", {table}, table.size() + 3, -1},
        {"a buffer's worth, then the read fails", {lines(64, 126), 0, {{64 * 127, EIO}}}, 0, -1},
        {"read and output fail, long", {lines(300, 40), 0, {{9000, EIO}}}, 0, -1},
    };
    for (const auto &c : cases) {
        const listing_outcome line_by_line = run_copy(line_by_line_copy, c.input, c.capacity);
        const listing_outcome block = run_copy(copy_listing, c.input, c.capacity);
        // Pins the reference first; the block copy is then held to the reference, not to the
        // table.
        EXPECT_EQ(line_by_line.result, c.result) << c.what;
        EXPECT_EQ(block.result, line_by_line.result) << c.what;
        EXPECT_EQ(block.err, line_by_line.err) << c.what;
        // Compares with == so that a failure prints two sizes and not whole outputs.
        EXPECT_TRUE(block.out == line_by_line.out)
            << c.what << ": " << block.out.size() << " bytes, not " << line_by_line.out.size();
    }
}

TEST(Listing, EqualsTheLineByLineCopyOnRandomStreams)
{
    // The fixed seed makes a failing round repeatable by its number.
    std::mt19937 random(20261223);
    const char alphabet[] = {'a', 'b', ' ', '\n', '\0'};
    const int errors[] = {EIO, EAGAIN};
    for (int round = 0; round < 600; ++round) {
        listing_input input;
        // Two rounds in twenty are large, one even and one odd, so both generators below get long
        // inputs.
        const std::size_t size = round % 20 < 2 ? random() % 200000 : random() % 3000;
        if (round % 2 == 0) {
            // Lines near the piece length are where the pieces differ from lines.
            const unsigned newline_every = 200 + random() % 120;
            for (std::size_t i = 0; i < size; ++i) {
                // The top eight values of pick choose from alphabet. With newline_every 200, picks
                // 200 to 207 give the newline and the NUL once each, about one in 208 bytes.
                const unsigned pick = random() % (newline_every + 8);
                input.data += pick >= newline_every ? alphabet[pick % 5] : 'x';
            }
        } else {
            // Short lines and a rare NUL: several lines end in each stretch the copy looks at.
            const unsigned newline_every = 1 + random() % 100;
            for (std::size_t i = 0; i < size; ++i)
                input.data += random() % newline_every == 0 ? '\n'
                              : random() % 20000 == 0       ? '\0'
                                                            : static_cast<char>('a' + i % 26);
        }
        if (random() % 2 == 0)
            input.chunk = 1 + random() % 700;
        // Up to two faults, which may share an offset and then fail two reads in a row. An offset
        // equal to size fails the read that would have found the end of the data.
        for (unsigned faults = random() % 3; faults > 0; --faults)
            input.faults.push_back({random() % (size + 1), errors[random() % 2]});
        // A piece has at least one byte and gains one newline, so output never exceeds 2 * size;
        // the limit is drawn from 0 up to that. The + 1 also keeps the divisor above zero for
        // empty input.
        const std::size_t capacity = random() % 4 == 0 ? random() % (2 * size + 1) : all;
        const listing_outcome line_by_line = run_copy(line_by_line_copy, input, capacity);
        const listing_outcome block = run_copy(copy_listing, input, capacity);
        ASSERT_TRUE(block == line_by_line) << "round " << round << ": " << block.result << " " << block.err << " "
                                           << block.out.size() << " bytes; line by line " << line_by_line.result << " "
                                           << line_by_line.err << " " << line_by_line.out.size() << " bytes";
    }
}

} // namespace
