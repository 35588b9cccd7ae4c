// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn: administers the kernel's IPv4 port-forwarding table from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "endpoint.hpp"
#include "kernel_table.hpp"

namespace {

// Prefix of the usage and error texts. main replaces it before reading options, since the option
// loop can already end in fatal_error or show_usage.
const char *program_name = "velkorn";

[[noreturn]] void fatal_error(int status, const char *message)
{
    (void)fprintf(stderr, "%s: %s\n", program_name, message);
    exit(status);
}

// Also reached for an unknown option, a missing option argument or no command at all, so those
// exit with 0 just as -h does.
[[noreturn]] void show_usage()
{
    printf("%s\n\n"
           "Usage: %s -A -[t|u] l.l.l.l/lport -R a.a.a.a/rport  add entry\n"
           "       %s -D -[t|u] l.l.l.l/lport                   delete entry\n"
           "       %s -C                                        clear table\n"
           "       %s -L                                        list table\n"
           "\n"
           "l.l.l.l is the local interface receiving packets to be forwarded.\n"
           "a.a.a.a is the remote address.\n"
           "lport is the port being redirected.\n"
           "rport is the port being redirected to.\n",
           program_name, program_name, program_name, program_name, program_name);
    exit(0);
}

// The codes are all nonzero, which lets main use 0 for "no command yet". Only L reaches the
// default.
int command_of(int letter)
{
    switch (letter) {
    case 'A':
        return CMD_ADD;
    case 'D':
        return CMD_DELETE;
    case 'C':
        return CMD_CLEAR;
    default:
        return CMD_LIST;
    }
}

bool protocol_specified(const forward_entry &record)
{
    // Zeroing the record would leave 0 here, so main must set -1 before the first call.
    return record.protocol != -1;
}

bool destination_specified(const forward_entry &record)
{
    return record.remote_addr != 0 || record.remote_port != 0;
}

void check_options(int command, const forward_entry &record)
{
    switch (command) {
    case CMD_ADD:
        if (!protocol_specified(record) || record.local_port == 0 || record.remote_port == 0 || record.remote_addr == 0)
            fatal_error(2, "insufficient options specified");
        break;
    case CMD_DELETE:
        if (!protocol_specified(record) || record.local_port == 0)
            fatal_error(2, "insufficient options specified");
        if (destination_specified(record))
            fatal_error(2, "incompatible options specified");
        break;
    default:
        if (protocol_specified(record) || record.local_port != 0 || destination_specified(record))
            fatal_error(2, "incompatible options specified");
        break;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 0 && argv[0] != nullptr)
        program_name = argv[0];

    int command = 0;
    forward_entry record{};
    record.protocol = -1;

    int option = 0;
    while ((option = getopt(argc, argv, "ADCLt:u:R:h")) != -1) {
        switch (option) {
        case 'A':
        case 'D':
        case 'C':
        case 'L':
            // Repeating the same letter, as in -A -A, is refused too.
            if (command != 0)
                fatal_error(2, "multiple commands specified");
            command = command_of(option);
            break;
        case 't':
        case 'u':
            if (protocol_specified(record))
                fatal_error(2, "multiple protocols specified");
            // The IP protocol numbers of TCP and UDP.
            record.protocol = option == 't' ? 6 : 17;
            // A failed parse may already have stored the port or part of the address, but
            // fatal_error exits, so a half-filled record is never sent.
            if (parse_endpoint(optarg, &record.local_addr, &record.local_port) == -1)
                fatal_error(2, "illegal local address/port specified");
            break;
        case 'R':
            if (destination_specified(record))
                fatal_error(2, "multiple destinations specified");
            if (parse_endpoint(optarg, &record.remote_addr, &record.remote_port) == -1)
                fatal_error(2, "illegal destination specified");
            break;
        default:
            show_usage();
        }
    }

    if (optind < argc)
        fatal_error(2, "unknown arguments found on commandline");
    if (command == 0)
        show_usage();
    check_options(command, record);

    if (command == CMD_LIST)
        return list_table();
    // A clear sends the record as well, with protocol -1 and the rest zero, as check_options has
    // ensured. A result of -1 becomes exit status 255.
    exit(send_command(command, &record, sizeof record));
}
