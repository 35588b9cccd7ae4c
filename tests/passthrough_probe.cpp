// SPDX-License-Identifier: GPL-2.0-or-later
// Run with the facility preloaded and active: it answers the control socket and the table file, and
// every other call behaves as without it. Built with 64-bit time and offsets, it calls the
// __setsockopt64 and fopen64 entry points instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "passthrough_probe: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    errno = EDOM;
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    check(udp != -1, "an ordinary socket is created");
    check(errno == EDOM, "errno is kept across an ordinary socket call");

    const int one = 1;
    errno = EDOM;
    check(setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0, "an ordinary option is set");
    check(errno == EDOM, "errno is kept across an ordinary setsockopt");
    const unsigned char record[20] = {6};
    check(setsockopt(udp, IPPROTO_IP, 1601, record, sizeof record) == -1 && errno == ENOPROTOOPT,
          "a forwarding option on an ordinary socket goes to the kernel");
    close(udp);

    errno = EDOM;
    FILE *status = fopen("/proc/self/status", "r");
    check(status != nullptr, "another file opens");
    check(errno == EDOM, "errno is kept across an ordinary fopen");
    if (status != nullptr)
        fclose(status);
    check(fopen("/proc/net/dravelune-not", "r") == nullptr && errno == ENOENT, "a near name is not the table");

    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    check(raw != -1, "the control socket is created without privilege");
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    check(setsockopt(tcp, IPPROTO_IP, 1603, record, sizeof record) == -1 && errno == ENOPROTOOPT,
          "only the control socket is answered");
    check(setsockopt(raw, IPPROTO_IP, 1603, record, sizeof record) == 0, "the control socket is answered");

    // As a kernel does: EFAULT for memory that cannot be read, and nothing read past the record.
    check(setsockopt(raw, IPPROTO_IP, 1602, reinterpret_cast<const void *>(8), 20) == -1 && errno == EFAULT,
          "an unreadable record gives EFAULT");
    const long page = sysconf(_SC_PAGESIZE);
    void *pages =
        mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(pages != MAP_FAILED && mprotect(static_cast<char *>(pages) + page, static_cast<size_t>(page), PROT_NONE) == 0,
          "a record before an unreadable page is set up");
    if (pages != MAP_FAILED) {
        // An add that a length of 20 would carry out: tcp 1.2.3.4/80 to 5.6.7.8/800, in native order.
        unsigned char add[20] = {6};
        const uint32_t local = htonl(0x01020304);
        const uint32_t remote = htonl(0x05060708);
        const uint16_t local_port = 80;
        const uint16_t remote_port = 800;
        memcpy(add + 4, &local, 4);
        memcpy(add + 8, &remote, 4);
        memcpy(add + 12, &local_port, 2);
        memcpy(add + 14, &remote_port, 2);
        unsigned char *edge = static_cast<unsigned char *>(pages) + page - sizeof add;
        memcpy(edge, add, sizeof add);
        check(setsockopt(raw, IPPROTO_IP, 1601, edge, 64) == -1 && errno == EINVAL,
              "a length past the record is refused without reading past it");
        check(setsockopt(raw, IPPROTO_IP, 1601, edge, 21) == -1 && errno == EINVAL,
              "a length one past the record is refused");
        check(setsockopt(raw, IPPROTO_IP, 1601, edge, 20) == 0, "the same record of length 20 is added");
        check(setsockopt(raw, IPPROTO_IP, 1603, edge, 64) == 0, "a clear reads no more than the record");
        munmap(pages, 2 * static_cast<size_t>(page));
    }

    // Only the raw socket of IPPROTO_RAW is the control socket: an ICMP one is the kernel's, which
    // refuses it without privilege and has no forwarding options on it.
    const int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    check(icmp != -1 || errno == EPERM || errno == EACCES, "a raw ICMP socket is refused only as the kernel does");
    if (icmp != -1) {
        check(setsockopt(icmp, IPPROTO_IP, 1603, record, sizeof record) == -1 && errno == ENOPROTOOPT,
              "a raw ICMP socket is not a control socket");
        close(icmp);
    }

    // Control sockets have no limit, and a closed one's place is not taken by an unrelated socket.
    int opened = 0;
    for (int i = 0; i < 40; ++i) {
        const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        opened += s != -1 && setsockopt(s, IPPROTO_IP, 1603, record, sizeof record) == 0;
        if (s != -1)
            close(s);
    }
    check(opened == 40, "forty control sockets are made one after another");
    const int closed = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    close(closed);
    const int unrelated = socket(AF_UNIX, SOCK_DGRAM, 0);
    check(unrelated == closed, "the unrelated socket takes the closed one's descriptor");
    check(setsockopt(unrelated, IPPROTO_IP, 1603, record, sizeof record) == -1 && errno == EOPNOTSUPP,
          "a socket in a closed control socket's place is not answered");
    close(unrelated);

    // The table file is answered for reading only; a stream to change it is not the listing.
    for (const char *mode : {"r+", "w", "w+", "a", "a+"}) {
        FILE *stream = fopen("/proc/net/dravelune", mode);
        check(stream == nullptr, "the table file opened to change it is not the listing");
        if (stream != nullptr)
            fclose(stream);
    }

    FILE *listing = fopen("/proc/net/dravelune", "r");
    char line[64] = {};
    check(listing != nullptr && fgets(line, sizeof line, listing) != nullptr && strncmp(line, "proto ", 6) == 0,
          "the table file is answered");
    if (listing != nullptr)
        fclose(listing);
    return failures == 0 ? 0 : 1;
}
