// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the command line of velkorn-save and velkorn-restore, and shows echoed text safely.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "tool_options.hpp"

// Holds what the command-line tools share around their own work: reading the words, answering
// help, version and mistakes, and printing failures. read_tool_options goes through the words
// once, from left to right, and the first help, version or wrong word decides the request,
// whatever follows it. Its result and reason go to answer_request, which gives an exit status, or
// -1 when the caller should go on. run_without_abort encloses the whole of that work.
tool_request read_tool_options(int argc, char **argv, tool_options &options, std::string &reason)
{
    options = {false, true, ""};
    bool ended = false;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!ended && word == "--") {
            ended = true;
        } else if (!ended && (word == "-h" || word == "--help")) {
            return tool_request::help;
        } else if (!ended && word == "--version") {
            return tool_request::version;
        } else if (!ended && word == "--emulated") {
            options.emulated = true;
        } else if (!ended && word.size() > 1 && word[0] == '-') {
            reason = "unknown option '" + shown(word) + "'";
            return tool_request::wrong;
        } else if (named) {
            reason = "more than one file";
            return tool_request::wrong;
        } else {
            named = true;
            options.standard = !ended && word == "-";
            options.file = options.standard ? "" : word;
            // An empty word, as an unset shell variable in quotes gives, is refused and not taken
            // for standard input or output.
            if (!options.standard && word.empty()) {
                reason = "an empty file name";
                return tool_request::wrong;
            }
        }
    }
    return tool_request::run;
}

int failure(const char *program, const std::string &message)
{
    (void)fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

std::string shown(const std::string &text, std::size_t max)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == max)
            return out + "...";
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7f || byte == '\\')
            out += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
        else
            out += text[i];
    }
    return out;
}

int answer_request(tool_request request, const char *program, const char *version, void (*usage)(FILE *),
                   const std::string &reason)
{
    switch (request) {
    case tool_request::help:
        usage(stdout);
        // Buffered output may fail only when flushed, so the status waits for fclose.
        return fclose(stdout) == 0 ? 0 : 1;
    case tool_request::version:
        (void)printf("%s %s\n", program, version);
        return fclose(stdout) == 0 ? 0 : 1;
    case tool_request::wrong:
        (void)fprintf(stderr, "%s: %s\n", program, reason.c_str());
        usage(stderr);
        return 2;
    case tool_request::run:
        break;
    }
    // No exit status is negative, so callers can test for >= 0.
    return -1;
}

int run_without_abort(const char *program, int (*work)(int, char **), int argc, char **argv)
{
    try {
        return work(argc, argv);
    } catch (const std::bad_alloc &) {
        (void)fprintf(stderr, "%s: %s\n", program, strerror(ENOMEM));
        return 1;
    }
}
