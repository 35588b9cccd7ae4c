// SPDX-License-Identifier: GPL-2.0-or-later
// Spawns the built velkorn binary and collects what it did.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct run_options {
    std::string argv0;                // argument 0 as typed; the binary's path when empty
    std::vector<std::string> env;     // NAME=value entries added to a minimal environment
    std::string stdout_path;          // standard output goes to this file when set
    std::string stdin_path;           // standard input comes from this file when set, else /dev/null
    std::string program;              // another built program of the project to run; velkorn when empty
    std::vector<std::string> wrapper; // put in front of the binary instead of VELKORN_TEST_WRAPPER's
    std::string user;                 // the tool runs as this user when set (the caller must be root), and what
                                      // it runs (the program, files its wrapper names) is copied where that
                                      // user can read it
    std::vector<std::string> prefix;  // a command that runs the tool, such as one entering a namespace
};

// Spawns the built velkorn binary, or options.program.
// The wrapper named in VELKORN_TEST_WRAPPER (for instance valgrind) is put
// in front of the binary, and VELKORN_TEST_PRELOAD_FIRST before any
// LD_PRELOAD that a test sets, so that a sanitizer runtime stays first.
run_result run_tool(const std::vector<std::string> &args, const run_options &options = {});

// The bytes of the command line that run_tool executes for these arguments, each word with its NUL:
// what a wrapper that keeps a copy of its command line (valgrind does) writes.
std::size_t command_line_size(const std::vector<std::string> &args, const run_options &options = {});

// True when run_tool puts a wrapper in front of the binary, which then
// cannot choose argument 0.
bool tool_is_wrapped();

std::string tool_path();

// The LD_PRELOAD value for a library built with this binary, behind
// VELKORN_TEST_PRELOAD_FIRST where that is set.
std::string preload_list(const std::string &library);

// The lines of a program's output, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// True for root of the machine: root in a user namespace that maps every user.
bool machine_root();

// Whether a user other than the caller may reach path: every directory above it lets others search
// it (a build tree below a directory of mode 0700 is the caller's alone).
bool others_reach(const std::string &path);

// A shell command's standard output, and its exit status (128 when it did not exit) when asked.
std::string capture(const std::string &command, int *status = nullptr);
