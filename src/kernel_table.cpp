// SPDX-License-Identifier: GPL-2.0-or-later
// The command channel to the kernel (socket options on a raw socket) and the table listing.
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel_table.hpp"

namespace {

int control_socket = -1;

const char table_path[] = "/proc/net/dravelune";

// The listing has always been written as the pieces that fgets into a
// 256-byte buffer gives, each followed by the newline that puts adds.
constexpr std::size_t piece_max = 255;
constexpr std::size_t block_size = 131072;
// Copying a line may read and write this many bytes past its end.
constexpr std::size_t overrun = 64;

#if defined(__x86_64__)
#define WIDE __attribute__((target("avx2,bmi,popcnt")))

// Whether the processor and the kernel give AVX2, BMI1 and POPCNT, asked
// here rather than by a constructor, which would run before main.
bool wide_copy_available()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const unsigned osxsave = 1U << 27, avx = 1U << 28, popcnt = 1U << 23;
    if ((c & (osxsave | avx | popcnt)) != (osxsave | avx | popcnt))
        return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6U) != 6U)
        return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    const unsigned bmi1 = 1U << 3, avx2 = 1U << 5;
    return (b & (bmi1 | avx2)) == (bmi1 | avx2);
}

constexpr std::size_t batch_size = 4096;

// Bit i is set when byte i of the 64 at p is a newline; NUL bytes are
// gathered into nuls.
WIDE std::uint64_t newlines_at(const char *p, __m256i &nuls)
{
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    nuls = _mm256_or_si256(nuls, _mm256_cmpeq_epi8(_mm256_min_epu8(low, high), _mm256_setzero_si256()));
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, newline)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, newline)));
    return std::uint64_t{low_bits} | std::uint64_t{high_bits} << 32;
}

// Notes base plus the place of each newline bit of found. The first two
// are written whether or not they exist, so that the usual 64 bytes, with
// one or two line ends, take no branch.
WIDE void note_ends(std::uint64_t found, std::uint32_t base, std::uint32_t *ends)
{
    ends[0] = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
    found = _blsr_u64(found);
    ends[1] = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
    found = _blsr_u64(found);
    for (std::size_t i = 2; found != 0; found = _blsr_u64(found))
        ends[i++] = base + static_cast<std::uint32_t>(_tzcnt_u64(found));
}

WIDE void copy_64(const char *from, char *to)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32)));
}

// Puts the pieces of the lines that end in [p, end) and returns where the
// first line it leaves starts: it stops before the batch that holds a NUL.
// A batch at a time, the line ends are found first, 64 bytes a step, and
// the lines copied after, 64 bytes a line, so that neither loop branches
// on the length of each line.
WIDE const char *put_lines(const char *p, const char *end, char *&out)
{
    std::uint32_t ends[batch_size + 2];
    char *o = out;
    for (const char *batch = p;;) {
        const std::size_t whole = static_cast<std::size_t>(end - batch) & ~std::size_t{127};
        const std::size_t length = whole < batch_size ? whole : batch_size;
        if (length == 0)
            break;
        std::size_t count = 0;
        __m256i nuls = _mm256_setzero_si256();
        for (std::uint32_t i = 0; i < length; i += 128) {
            const std::uint64_t first = newlines_at(batch + i, nuls);
            const std::uint64_t second = newlines_at(batch + i + 64, nuls);
            note_ends(first, i + 1, ends + count);
            count += static_cast<std::size_t>(_mm_popcnt_u64(first));
            note_ends(second, i + 65, ends + count);
            count += static_cast<std::size_t>(_mm_popcnt_u64(second));
        }
        if (!_mm256_testz_si256(nuls, nuls))
            break;
        for (std::size_t k = 0; k < count; ++k) {
            const char *next = batch + ends[k];
            std::size_t piece = static_cast<std::size_t>(next - p);
            if (piece <= 64) {
                copy_64(p, o);
            } else {
                for (; piece > piece_max; piece -= piece_max, p += piece_max) {
                    memcpy(o, p, piece_max);
                    o += piece_max;
                    *o++ = '\n';
                }
                memcpy(o, p, piece);
            }
            o[piece] = '\n';
            o += piece + 1;
            p = next;
        }
        batch += length;
    }
    out = o;
    return p;
}
#else
bool wide_copy_available()
{
    return false;
}
#endif

// Appends the complete pieces at the front of [begin, end) to out and
// returns where the first unfinished piece starts. A piece ends after a
// newline or after piece_max characters; a NUL ends what is written of it.
const char *put_pieces(const char *begin, const char *end, char *&out, bool wide)
{
    const char *p = begin;
#if defined(__x86_64__)
    if (wide)
        p = put_lines(p, end, out);
#else
    (void)wide;
#endif
    const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr)
        nul = end;
    for (;;) {
        const std::size_t left = static_cast<std::size_t>(end - p);
        const std::size_t room = left < piece_max ? left : piece_max;
        const char *newline = static_cast<const char *>(memchr(p, '\n', room));
        std::size_t length = 0;
        if (newline != nullptr)
            length = static_cast<std::size_t>(newline - p) + 1;
        else if (room == piece_max)
            length = piece_max;
        else
            return p;
        const char *next = p + length;
        if (nul < next) {
            length = static_cast<std::size_t>(nul - p);
            nul = static_cast<const char *>(memchr(next, '\0', static_cast<std::size_t>(end - next)));
            if (nul == nullptr)
                nul = end;
        }
        memcpy(out, p, length);
        out += length;
        *out++ = '\n';
        p = next;
    }
}

// The same piece, when it is the whole rest of the input.
void put_last_piece(const char *begin, const char *end, char *&out)
{
    const char *nul = static_cast<const char *>(memchr(begin, '\0', static_cast<std::size_t>(end - begin)));
    const std::size_t length = static_cast<std::size_t>((nul == nullptr ? end : nul) - begin);
    memcpy(out, begin, length);
    out += length;
    *out++ = '\n';
}

bool write_out(const char *data, std::size_t length, FILE *out)
{
    return length == 0 || fwrite(data, 1, length, out) == length;
}

} // namespace

int send_command(int command, const forward_entry *record, socklen_t length)
{
    if (control_socket == -1) {
        control_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (control_socket == -1) {
            perror("velkorn: socket creation failed");
            exit(1);
        }
    }
    const int result = setsockopt(control_socket, IPPROTO_IP, command, record, length);
    if (result != 0)
        perror("velkorn: setsockopt failed");
    return result;
}

// A listing that did not reach the user in full must not report success,
// so read and write failures end the copy and give -1. What each failure
// leaves written and reported is what the line-by-line copy left: on a
// read failure the unfinished piece is dropped, except for EAGAIN, on
// which fgets handed over the bytes it had and the copy read on.
int copy_listing(FILE *table, FILE *out)
{
    static char input[piece_max + block_size + overrun];
    static char output[2 * (piece_max + block_size) + overrun];
    const bool wide = wide_copy_available();
    std::size_t pending = 0;
    bool first_write = true;
    for (;;) {
        const std::size_t got = fread(input + pending, 1, block_size, table);
        const int read_errno = errno;
        const bool at_end = got < block_size && feof(table);
        const bool failed = got < block_size && !at_end;
        const char *const end = input + pending + got;
        char *written = output;
        const char *rest = put_pieces(input, end, written, wide);
        const bool retry = failed && read_errno == EAGAIN && rest != end;
        if ((at_end || retry) && rest != end) {
            put_last_piece(rest, end, written);
            rest = end;
        }
        // Writing one byte first leaves stdio's first flush where the
        // line-by-line copy had it: only once more than a buffer is written.
        const std::size_t length = static_cast<std::size_t>(written - output);
        const std::size_t head = first_write && length > 0 ? 1 : 0;
        if (!write_out(output, head, out) || !write_out(output + head, length - head, out)) {
            perror("velkorn: write failed");
            return -1;
        }
        first_write = first_write && length == 0;
        if (at_end)
            break;
        if (failed && !retry) {
            errno = read_errno;
            perror("velkorn: read failed");
            return -1;
        }
        // Only a full block (or a retry, which leaves nothing over) comes
        // here, so the unfinished piece lies well past the front it moves to.
        pending = static_cast<std::size_t>(end - rest);
        memcpy(input, rest, pending);
    }
    if (ferror(table)) {
        perror("velkorn: read failed");
        return -1;
    }
    if (fflush(out) == EOF) {
        perror("velkorn: write failed");
        return -1;
    }
    return 0;
}

int list_table()
{
    FILE *table = fopen(table_path, "r");
    if (table == nullptr) {
        (void)fputs("Could not open /proc/net/dravelune\n"
                    "Are you sure you have Port Forwarding installed?\n",
                    stdout);
        exit(1);
    }
    int result = copy_listing(table, stdout);
    if (fclose(table) != 0)
        result = -1;
    return result;
}
