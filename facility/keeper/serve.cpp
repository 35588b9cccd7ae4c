// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's clients on non-blocking sockets in one poll loop. Each connection carries one request
// and its answer within a time limit; a client that sends what is no request, more than a request
// may be, or does not read its answer in time is cut off. Requests are carried out one at a time by
// the netfilter store in this process.
#include "serve.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "peer.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

// A client has this long from its connection to the last byte of its answer.
constexpr long client_ms = 5000;
// Beyond this many connections at once the rest wait in the backlog, not in the keeper's memory.
constexpr std::size_t max_clients = 128;

struct client {
    int fd = -1;
    peer who;
    long deadline = 0;
    std::string in;
    std::string out;
    std::size_t sent = 0;
};

// The record's checks once more, as the kernel makes them of every caller: a client's own are not
// taken on trust. 0 with the change as checked, or EINVAL.
int checked(const change &asked, change &c)
{
    // The record's protocol field is two bytes, which the facility may read signed (-1: none given).
    if (asked.e.protocol < -0x8000 || asked.e.protocol > 0xffff)
        return EINVAL;
    const auto protocol = static_cast<std::uint16_t>(static_cast<unsigned int>(asked.e.protocol) & 0xffffU);
    unsigned char record[record_size] = {};
    memcpy(record + 0, &protocol, 2);
    memcpy(record + 4, &asked.e.local_addr, 4);
    memcpy(record + 8, &asked.e.remote_addr, 4);
    memcpy(record + 12, &asked.e.local_port, 2);
    memcpy(record + 14, &asked.e.remote_port, 2);
    return check_request(asked.option, record, record_size, c);
}

keeper_answer carry_out(const keeper_request &r)
{
    keeper_answer a;
    const std::size_t capacity = std::min<std::size_t>(r.capacity, max_capacity);
    switch (r.kind) {
    case request_kind::access:
        break;
    case request_kind::change: {
        change c{};
        a.error = checked(r.c, c);
        if (a.error == 0)
            a.error = store_change(c, capacity);
        break;
    }
    case request_kind::listing:
        a.error = store_listing(a.text);
        break;
    case request_kind::entries:
        a.error = store_entries(a.entries);
        break;
    case request_kind::replace:
        a.error = store_replace(r.entries, capacity);
        break;
    }
    if (a.error != 0) {
        a.text.clear();
        a.entries.clear();
    }
    return a;
}

// The answer to a whole request, or false for bytes that are none. The caller's capability is
// asked as the kernel asks it of every request to the table.
bool answer_request(client &c)
{
    keeper_request r;
    if (!decode_request(c.in.data(), c.in.size(), r))
        return false;
    keeper_answer a;
    try {
        a = administers_our_network(c.who) ? carry_out(r) : keeper_answer{EPERM, {}, {}};
    } catch (const std::bad_alloc &) {
        a = keeper_answer{ENOMEM, {}, {}};
    }
    c.out = encode_answer(a);
    std::string().swap(c.in);
    return true;
}

// Reads what is there: false when the client is to be cut off.
bool read_from(client &c)
{
    char buffer[65536];
    for (;;) {
        const std::size_t room = max_request - c.in.size();
        const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, room + 1), MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        c.in.append(buffer, static_cast<std::size_t>(n));
        const long whole = message_size(c.in.data(), c.in.size(), max_request);
        if (whole < 0 || c.in.size() > max_request)
            return false;
        if (whole > 0 && c.in.size() >= static_cast<std::size_t>(whole))
            return c.in.size() == static_cast<std::size_t>(whole) && answer_request(c);
    }
}

// Writes what the socket takes: false when the client is done with or to be cut off.
bool write_to(client &c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
    }
    return false;
}

void accept_clients(int listener, std::list<client> &clients)
{
    while (clients.size() < max_clients) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        client c;
        c.fd = fd;
        c.deadline = now_ms() + client_ms;
        if (!identify_peer(fd, c.who)) {
            close(fd);
            continue;
        }
        clients.push_back(std::move(c));
    }
}

void drop(client &c)
{
    close(c.fd);
    forget_peer(c.who);
}

} // namespace

int listen_as_keeper()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int serve(int listener, int stop)
{
    std::list<client> clients;
    std::vector<pollfd> polled;
    // Once asked to stop, the keeper accepts no one but finishes the clients it accepted, each within
    // its time: under velkorn.socket the others wait in the queue for the next keeper.
    bool stopping = false;
    for (;;) {
        polled.clear();
        polled.push_back({stopping ? -1 : stop, POLLIN, 0});
        polled.push_back({!stopping && clients.size() < max_clients ? listener : -1, POLLIN, 0});
        long next = -1;
        for (const client &c : clients) {
            polled.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            next = next < 0 ? c.deadline : std::min(next, c.deadline);
        }
        const int timeout = next < 0 ? -1 : static_cast<int>(std::max(0L, next - now_ms()) + 1);
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            const int error = errno;
            for (client &c : clients)
                drop(c);
            return error;
        }
        stopping = stopping || (polled[0].revents & POLLIN) != 0;
        std::size_t at = 2;
        const long now = now_ms();
        for (auto it = clients.begin(); it != clients.end(); ++at) {
            const short events = polled[at].revents;
            bool keep = now < it->deadline;
            if (keep && (events & POLLIN) != 0)
                keep = read_from(*it);
            else if (keep && (events & (POLLHUP | POLLERR)) != 0 && it->out.empty())
                keep = false;
            if (keep && !it->out.empty())
                keep = write_to(*it);
            if (keep) {
                ++it;
                continue;
            }
            drop(*it);
            it = clients.erase(it);
        }
        if (stopping && clients.empty())
            return 0;
        if ((polled[1].revents & POLLIN) != 0)
            accept_clients(listener, clients);
    }
}

} // namespace dravelune
