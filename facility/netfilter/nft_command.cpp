// SPDX-License-Identifier: GPL-2.0-or-later
// Runs netfilter commands through libnftables and tells their refusal as an errno value.
#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "nft_command.hpp"

namespace dravelune {
namespace {

// Far above the errno values Linux defines.
constexpr int last_errno = 255;

// An error text stands at the end of a line, or before a parenthesised remark.
bool ends_text(const std::string &message, std::size_t end)
{
    // A text that merely begins a longer one is turned down here: in "No such device or address",
    // "No such device" is followed by " or", so ENXIO is found and not ENODEV.
    return end == message.size() || message[end] == '\n' || message.compare(end, 2, " (") == 0;
}

bool starts_text(const std::string &message, std::size_t at)
{
    return at == 0 || message[at - 1] == '\n' || message[at - 1] == ' ';
}

} // namespace

// Each call has a context of its own, so no flags or buffered text carry over to the next.
nft_answer nft_run(const std::string &commands, bool with_handles)
{
    nft_answer answer{0, {}, {}};
    nft_ctx *ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) {
        answer.error = ENOMEM;
        return answer;
    }
    unsigned int flags = NFT_CTX_OUTPUT_NUMERIC_ALL;
    if (with_handles)
        flags |= NFT_CTX_OUTPUT_HANDLE;
    nft_ctx_output_set_flags(ctx, flags);
    // Without these buffers the context would print to stdout and stderr, and the answer's strings
    // would stay empty.
    if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
        nft_ctx_free(ctx);
        answer.error = ENOMEM;
        return answer;
    }
    const int status = nft_run_cmd_from_buffer(ctx, commands.c_str());
    // Both buffers belong to the context, so they are copied into the answer before it is freed.
    answer.output = nft_ctx_get_output_buffer(ctx);
    answer.message = nft_ctx_get_error_buffer(ctx);
    nft_ctx_free(ctx);
    if (status != 0)
        answer.error = error_in_message(answer.message);
    return answer;
}

// Tries the errno values in ascending order, yet the earliest text in the message wins: with "No
// such file or directory" at 60 and "File exists" at 31, ENOENT is taken first, then EEXIST
// replaces it.
int error_in_message(const std::string &message)
{
    std::size_t first = std::string::npos;
    std::size_t length = 0;
    int error = EIO;
    for (int e = 1; e <= last_errno; ++e) {
        const char *description = strerrordesc_np(e);
        if (description == nullptr)
            continue;
        const std::string text = description;
        // A match beyond the best one so far cannot win; one at the same place still can, by being
        // longer.
        for (std::size_t at = message.find(text); at != std::string::npos && at <= first;
             at = message.find(text, at + 1)) {
            if (starts_text(message, at) && ends_text(message, at + text.size()) &&
                (at < first || text.size() > length)) {
                first = at;
                length = text.size();
                error = e;
                break;
            }
        }
    }
    return error;
}

} // namespace dravelune
