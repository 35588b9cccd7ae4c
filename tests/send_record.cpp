// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: sends one request record, given in hex, on the control socket and prints the answer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: send_record OPTION HEX\n");
        return 2;
    }
    const std::string hex = argv[2];
    unsigned char record[64] = {};
    const std::size_t length = hex.size() / 2;
    if (length > sizeof record)
        return 2;
    for (std::size_t i = 0; i < length; ++i)
        record[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // Close-on-exec, so that a look at what the process would leave to an exec sees the facility's own.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd == -1) {
        printf("socket %s\n", strerrorname_np(errno));
        return 1;
    }
    const int result = setsockopt(fd, IPPROTO_IP, atoi(argv[1]), record, static_cast<socklen_t>(length));
    printf("%s\n", result == 0 ? "0" : strerrorname_np(errno));
    return 0;
}
