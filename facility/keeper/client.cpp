// SPDX-License-Identifier: GPL-2.0-or-later
// The store that asks velkornd, the keeper of the caller's network namespace, and that hands the
// request to the netfilter store itself when no keeper it can believe listens there.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "direct_store.hpp"
#include "peer.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

// How long the keeper has for one request, from the connection to the last byte of its answer:
// enough for a whole table's replace on a loaded host; DRAVELUNE_KEEPER_WAIT (milliseconds) in tests.
constexpr long default_wait_ms = 10000;

long wait_ms()
{
    const char *text = getenv("DRAVELUNE_KEEPER_WAIT");
    if (text == nullptr)
        return default_wait_ms;
    char *end = nullptr;
    const long ms = strtol(text, &end, 10);
    return end != text && *end == '\0' && ms > 0 && ms <= 600000 ? ms : default_wait_ms;
}

struct connection {
    int fd = -1;
    connection() = default;
    connection(const connection &) = delete;
    connection(connection &&) = delete;
    connection &operator=(const connection &) = delete;
    connection &operator=(connection &&) = delete;
    ~connection()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Waits for fd to become ready for events before the deadline: 0, or ETIMEDOUT or the poll's errno.
int await(int fd, short events, long deadline)
{
    for (;;) {
        const long left = deadline - now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

enum class reached { believed, none, busy };

// Connects to the keeper and decides whether to believe it: believed with fd connected to a keeper
// that runs as root here and holds CAP_NET_ADMIN over this network namespace, so that it could do
// itself whatever it answers; none when nobody listens or the one that does is not believed; busy
// when whoever listens took no connection within the wait.
reached reach_keeper(connection &c, long wait)
{
    c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        return reached::none;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
    // A connect waits while the keeper's backlog is full, at most as long as the request may take.
    timeval limit{wait / 1000, (wait % 1000) * 1000};
    (void)setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = -1;
    do
        result = connect(c.fd, reinterpret_cast<const sockaddr *>(&address), size);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT ? reached::busy : reached::none;
    peer keeper;
    if (!identify_peer(c.fd, keeper))
        return reached::none;
    const bool believed = keeper.uid == 0 && administers_our_network(keeper);
    forget_peer(keeper);
    return believed ? reached::believed : reached::none;
}

int send_all(int fd, const std::string &bytes, long deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return EIO;
        if (const int error = await(fd, POLLOUT, deadline))
            return error;
    }
    return 0;
}

int receive_answer(int fd, keeper_answer &a, long deadline)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const long whole = message_size(bytes.data(), bytes.size(), max_answer);
        if (whole < 0)
            return EIO;
        if (whole > 0 && bytes.size() >= static_cast<std::size_t>(whole))
            return bytes.size() == static_cast<std::size_t>(whole) && decode_answer(bytes.data(), bytes.size(), a)
                       ? 0
                       : EIO;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return EIO; // the keeper went away before it answered
        if (errno != EAGAIN && errno != EINTR)
            return EIO;
        if (const int error = await(fd, POLLIN, deadline))
            return error;
    }
}

// Asks the keeper: true with its answer (or the errno of a keeper that failed to give one in time),
// false when no keeper is to be asked.
bool ask_keeper(const keeper_request &r, keeper_answer &a)
{
    const long wait = wait_ms();
    const long deadline = now_ms() + wait;
    connection c;
    const reached keeper = reach_keeper(c, wait);
    if (keeper == reached::none)
        return false;
    int error = keeper == reached::busy ? ETIMEDOUT : send_all(c.fd, encode_request(r), deadline);
    if (error == 0)
        error = receive_answer(c.fd, a, deadline);
    if (error != 0)
        a = keeper_answer{error, {}, {}};
    return true;
}

// The netfilter store, loaded from beside this library on first use.
const direct_store *direct()
{
    static const direct_store *store = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&direct), &info) == 0 || info.dli_fname == nullptr)
            return static_cast<const direct_store *>(nullptr);
        std::string path = info.dli_fname;
        const std::size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + direct_store_file;
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        return handle == nullptr ? nullptr : static_cast<const direct_store *>(dlsym(handle, direct_store_symbol));
    }();
    return store;
}

} // namespace

bool store_active()
{
    return true;
}

int store_access()
{
    keeper_request r;
    r.kind = request_kind::access;
    keeper_answer a;
    if (ask_keeper(r, a))
        return a.error;
    return direct() == nullptr ? EIO : direct()->access();
}

int store_change(const change &c, std::size_t capacity)
{
    keeper_request r;
    r.kind = request_kind::change;
    r.c = c;
    r.capacity = static_cast<std::uint32_t>(capacity);
    keeper_answer a;
    if (ask_keeper(r, a))
        return a.error;
    return direct() == nullptr ? EIO : direct()->change(&c, capacity);
}

int store_listing(std::string &text)
{
    keeper_request r;
    r.kind = request_kind::listing;
    keeper_answer a;
    if (ask_keeper(r, a)) {
        if (a.error == 0)
            text = std::move(a.text);
        return a.error;
    }
    if (direct() == nullptr)
        return EIO;
    // The module's put runs before the call returns, and throws nothing into it.
    bool whole = true;
    struct sink {
        std::string *text;
        bool *whole;
    } into{&text, &whole};
    const int error = direct()->listing(&into, [](void *to, const char *listed, std::size_t size) {
        auto *s = static_cast<sink *>(to);
        try {
            s->text->assign(listed, size);
        } catch (...) {
            *s->whole = false;
        }
    });
    return error == 0 && !whole ? ENOMEM : error;
}

int store_entries(std::vector<entry> &entries)
{
    keeper_request r;
    r.kind = request_kind::entries;
    keeper_answer a;
    if (ask_keeper(r, a)) {
        if (a.error == 0 && !decode_entries(a.text, entries))
            return EIO;
        return a.error;
    }
    if (direct() == nullptr)
        return EIO;
    bool whole = true;
    struct sink {
        std::vector<entry> *entries;
        bool *whole;
    } into{&entries, &whole};
    const int error = direct()->entries(&into, [](void *to, const entry *listed, std::size_t count) {
        auto *s = static_cast<sink *>(to);
        try {
            s->entries->assign(listed, listed + count);
        } catch (...) {
            *s->whole = false;
        }
    });
    return error == 0 && !whole ? ENOMEM : error;
}

int store_replace(const std::vector<entry> &entries, std::size_t capacity)
{
    if (entries.size() > max_capacity)
        return ENOSPC;
    keeper_request r;
    r.kind = request_kind::replace;
    r.entries = entries;
    r.capacity = static_cast<std::uint32_t>(capacity);
    keeper_answer a;
    if (ask_keeper(r, a))
        return a.error;
    return direct() == nullptr ? EIO : direct()->replace(entries.data(), entries.size(), capacity);
}

} // namespace dravelune
