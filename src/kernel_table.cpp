// SPDX-License-Identifier: GPL-2.0-or-later
// The command channel to the kernel (socket options on a raw socket) and the table listing.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "kernel_table.hpp"

namespace {

int control_socket = -1;

const char table_path[] = "/proc/net/dravelune";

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
// so a read or a write failure ends the copy and gives -1. A read that
// fails with EAGAIN hands over what it had and the copy reads on; the
// stream keeps the error, which the end of the copy reports.
int copy_listing(FILE *table, FILE *out)
{
    char line[256];
    while (fgets(line, sizeof line, table) != nullptr) {
        if (fputs(line, out) == EOF || putc('\n', out) == EOF) {
            perror("velkorn: write failed");
            return -1;
        }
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
