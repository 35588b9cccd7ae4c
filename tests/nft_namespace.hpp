// SPDX-License-Identifier: GPL-2.0-or-later
// A user and network namespace of the test's own, and the netfilter facility's programs run inside it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.hpp"

// What the listing prints around its entries; each line of it is followed by an empty line.
extern const std::string listing_header;
// The ip_forward line (net.ipv4.ip_forward is 0 in such a namespace) and the line that follows it
// while the table exists and no keeper owns it; forwarding_off is both.
extern const std::string forwarding_line;
extern const std::string unowned;
extern const std::string forwarding_off;
extern const std::string damaged_rules;
extern const std::string localnet_off;
// What velkorn-save writes before the entries.
extern const std::string save_header;
extern const std::string remote_loopback;
extern const std::string not_local;
// The listing's line of the entry that start_keeper_with_an_entry adds.
extern const std::string kept_entry;

// The line for elements of this map that forward without being an entry.
std::string no_entry(const char *map, int count);

// One line of the listing.
std::string line(const char *proto, const char *local, const char *remote, int count);

// The text as one word of a shell command.
std::string quoted(const std::string &text);

class NetfilterNamespace : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The command that runs what follows it inside the namespace.
    std::vector<std::string> enter() const;

    // velkorn with the netfilter facility, behind inner_prefix inside the namespace.
    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &inner_prefix = {});

    // velkorn-save or velkorn-restore of this build, behind inner_prefix inside the namespace;
    // standard input from stdin_path when set.
    run_result run_program(const std::string &name, const std::vector<std::string> &args,
                           const std::string &stdin_path = "", const std::vector<std::string> &inner_prefix = {});

    // A bash script inside the namespace: its standard output, its status when asked.
    std::string shell(const std::string &script, int *status = nullptr);

    std::string listing() { return run({"-L"}).out; }

    // velkornd of this build inside the namespace, behind inner_prefix and the test wrapper, its
    // output in a file: true once it says it keeps the table, false when it ended or took 30 s.
    // pass_fd, when set, is the keeper's descriptor 3.
    bool start_keeper(const std::vector<std::string> &args = {}, const std::vector<std::string> &inner_prefix = {},
                      int pass_fd = -1);
    // The same keeper started, its output on out_fd when that is set (else in the file), not waited for.
    bool spawn_keeper(const std::vector<std::string> &args, const std::vector<std::string> &inner_prefix, int pass_fd,
                      int out_fd);
    // A keeper that holds one entry, tcp 1.2.3.4/80 to 5.6.7.8/800.
    void start_keeper_with_an_entry();
    // Sends the signal and waits for the keeper: its exit status, or 128 + the signal that ended it.
    int stop_keeper(int signal = SIGTERM);
    // What the keepers of this test wrote.
    std::string keeper_log() const;

    // A command started in the background inside the namespace, ended at the test's end: true once
    // it printed ready, within 30 s. background_said holds the last one's pid and output.
    bool in_background(const std::string &command, const std::string &ready);
    // Kills a process of the test's and waits, at most 5 s, until it is gone.
    static void end_process(pid_t pid);
    // A directory of the test's own that every user may enter, removed at its end.
    const std::string &scratch_dir();

    std::vector<pid_t> background;
    std::string background_said;

    // Set before SetUp by a test run as root of the machine: a network namespace alone, whose
    // processes keep the machine's users, so that callers of other uids can be tried.
    bool machine_users = false;
    pid_t holder = -1;
    pid_t keeper = -1;
    // The exit status of a keeper that start_keeper saw end, or 128 + the signal that ended it.
    int ended_status = -1;
    std::string log_path;
    std::string scratch;
};
