// SPDX-License-Identifier: GPL-2.0-or-later
// The command channel to the kernel (socket options on a raw socket) and the table listing.
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_table.hpp"

namespace {

int control_socket = -1;

const char table_path[] = "/proc/net/dravelune";

// The listing has always been written as the pieces that fgets into a
// 256-byte buffer gives, each followed by the newline that puts adds.
constexpr std::size_t piece_max = 255;
constexpr std::size_t block_size = 65536;

#if defined(__SSE2__)
// The piece at p, copied to out 16 bytes at a time while its newline is
// looked for, when the next NUL lies more than piece_max bytes ahead; the
// copy may write up to 15 bytes past the piece.
std::size_t copy_piece(const char *p, char *out)
{
    const __m128i newline = _mm_set1_epi8('\n');
    for (std::size_t i = 0;; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), bytes);
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
        if (found != 0) {
            const std::size_t length = i + static_cast<std::size_t>(__builtin_ctz(found)) + 1;
            return length < piece_max ? length : piece_max;
        }
        if (i + 16 >= piece_max)
            return piece_max;
    }
}
#endif

// Appends the complete pieces at the front of [begin, end) to out and
// returns where the first unfinished piece starts. A piece ends after a
// newline or after piece_max characters; a NUL ends what is written of it.
const char *put_pieces(const char *begin, const char *end, char *&out)
{
    const char *p = begin;
    const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr)
        nul = end;
    for (;;) {
#if defined(__SSE2__)
        while (static_cast<std::size_t>(nul - p) > piece_max) {
            const std::size_t length = copy_piece(p, out);
            out += length;
            *out++ = '\n';
            p += length;
        }
#endif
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
    static char input[piece_max + block_size];
    static char output[2 * (piece_max + block_size) + 16];
    std::size_t pending = 0;
    bool first_write = true;
    for (;;) {
        const std::size_t got = fread(input + pending, 1, block_size, table);
        const int read_errno = errno;
        const bool at_end = got < block_size && feof(table);
        const bool failed = got < block_size && !at_end;
        const char *const end = input + pending + got;
        char *written = output;
        const char *rest = put_pieces(input, end, written);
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
