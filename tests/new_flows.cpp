// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: opens COUNT new UDP flows to ADDRESS:PORT at once, one datagram each from its own
// source address, FIRST_SOURCE onwards (source port 40000), through a raw socket that writes their
// headers; prints how many it sent and in how many milliseconds. It gives up after LIMIT_MS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned batch_size = 256;

struct datagram {
    iphdr ip;
    udphdr udp;
    char payload[4];
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: new_flows ADDRESS PORT FIRST_SOURCE COUNT LIMIT_MS\n");
        return 2;
    }
    in_addr destination{}, first{};
    if (inet_pton(AF_INET, argv[1], &destination) != 1 || inet_pton(AF_INET, argv[3], &first) != 1)
        return 2;
    const auto port = static_cast<std::uint16_t>(atoi(argv[2]));
    const long count = atol(argv[4]);
    const auto limit = std::chrono::milliseconds(atol(argv[5]));
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd == -1) {
        fprintf(stderr, "new_flows: socket: %s\n", strerror(errno));
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = destination;
    static datagram datagrams[batch_size];
    static iovec pieces[batch_size];
    static mmsghdr messages[batch_size];
    for (unsigned i = 0; i < batch_size; ++i) {
        datagram &d = datagrams[i];
        d.ip.version = 4;
        d.ip.ihl = 5;
        d.ip.ttl = 64;
        d.ip.protocol = IPPROTO_UDP;
        d.ip.tot_len = htons(sizeof d);
        d.ip.daddr = destination.s_addr;
        d.udp.source = htons(40000);
        d.udp.dest = htons(port);
        d.udp.len = htons(sizeof d - sizeof d.ip);
        memcpy(d.payload, "flow", sizeof d.payload);
        pieces[i] = {&d, sizeof d};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t base = ntohl(first.s_addr);
    long sent = 0;
    while (sent < count && std::chrono::steady_clock::now() - start < limit) {
        const auto now = static_cast<unsigned>(count - sent < batch_size ? count - sent : batch_size);
        for (unsigned i = 0; i < now; ++i)
            datagrams[i].ip.saddr = htonl(base + static_cast<std::uint32_t>(sent) + i);
        const int done = sendmmsg(fd, messages, now, 0);
        if (done < 0 && errno != EINTR) {
            fprintf(stderr, "new_flows: sendmmsg: %s\n", strerror(errno));
            return 1;
        }
        if (done > 0)
            sent += done;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("sent %ld in %lld ms\n", sent, static_cast<long long>(took.count()));
    close(fd);
    return sent == count ? 0 : 1;
}
