// SPDX-License-Identifier: GPL-2.0-or-later
// The command line that velkorn-save and velkorn-restore share: options, then at most one file.
#pragma once

#include <cstdio>
#include <string>

struct tool_options {
    bool emulated;    // the emulated facility's table, not netfilter's
    bool standard;    // no file, or "-" before any "--": standard input or output
    std::string file; // the file named, when not standard
};

enum class tool_request { run, help, version, wrong };

// Reads [--emulated] [--] [FILE]: "--" ends the options, so "-- -" names the file "-";
// -h and --help, --version. On wrong, the reason.
tool_request read_tool_options(int argc, char **argv, tool_options &options, std::string &reason);

// Answers a request that runs nothing: the usage on standard output (0), the version (0), or the
// reason and the usage on standard error (2); 1 when standard output cannot be written, -1 for run.
int answer_request(tool_request request, const char *program, const char *version, void (*usage)(FILE *),
                   const std::string &reason);

// Says "PROGRAM: MESSAGE" on standard error: the status of a failure, 1.
int failure(const char *program, const std::string &message);

// Text from a file or a command line as a message may show it: every byte outside printable ASCII
// (control bytes, DEL, and every byte from 0x80, such as CSI) and backslashes as \xNN, and cut to
// max bytes with "..." behind.
std::string shown(const std::string &text, std::size_t max = 64);

// Runs a program's work with a failure to get memory answered as a failure (status 1, with the C
// library's text), never an abort: the C++ library throws where the C library would return NULL.
int run_without_abort(const char *program, int (*work)(int, char **), int argc, char **argv);
