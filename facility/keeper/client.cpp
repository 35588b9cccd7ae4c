// SPDX-License-Identifier: GPL-2.0-or-later
// The store that asks velkornd, the keeper of the caller's network namespace, and that hands the
// request to the netfilter store itself when no keeper it can believe listens there. A run keeps
// one connection for all its requests (the access check at socket() and the change after it), and
// all of them share one time bound.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "client.hpp"
#include "passing.hpp"
#include "peer.hpp"
#include "protocol.hpp"
#include "store_ops.hpp"

namespace dravelune {
namespace {

// How long a run's requests to the keeper may take in all, from the first connection to the last
// byte of the last answer: enough for a whole table's replace on a loaded host;
// DRAVELUNE_KEEPER_WAIT (milliseconds) in tests.
constexpr std::int64_t default_wait_ms = 10000;

std::int64_t wait_ms()
{
    const char *text = getenv("DRAVELUNE_KEEPER_WAIT");
    if (text == nullptr)
        return default_wait_ms;
    char *end = nullptr;
    const long long ms = strtoll(text, &end, 10);
    return end != text && *end == '\0' && ms > 0 && ms <= 600000 ? ms : default_wait_ms;
}

// The run's connection to the keeper.
struct session {
    int fd = -1;
    bool proven = false; // its first request, which carried the proof, went out
    std::int64_t deadline = 0;
};

session the_session;

void close_session(session &s)
{
    if (s.fd >= 0)
        (void)close(s.fd);
    s.fd = -1;
    s.proven = false;
}

// Says in a line of its own, before the tool's message, that the keeper was the cause.
void say_unreachable(int error)
{
    (void)fprintf(stderr, "%s: cannot reach the keeper: %s\n", program_invocation_short_name, strerror(error));
}

// Waits for fd to become ready for events before the deadline: 0, or ETIMEDOUT or the poll's errno.
int await(int fd, short events, std::int64_t deadline)
{
    for (;;) {
        const std::int64_t left = deadline - now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

// What became of a request to the keeper.
enum class outcome {
    answered,    // with the keeper's answer
    no_keeper,   // none listens, or none that is believed: the table is asked directly
    unreachable, // a keeper's backlog was full, or the connection could not be made: error says why
    lost,        // sent, and no answer came: error says why (the keeper went away, or the time is up)
};

struct result {
    outcome what = outcome::no_keeper;
    int error = 0;
};

// Connects without waiting, and believes the listener when the kernel recorded it, at its listen(),
// as root in the caller's user namespace (under socket activation that is the service manager, so
// its pid says nothing).
result reach_keeper(session &s)
{
    // Without a socket there is no telling whether a keeper listens: the table is asked, and answers
    // for itself (EMFILE where descriptors ran out).
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
    int connected = -1;
    do
        connected = connect(s.fd, reinterpret_cast<const sockaddr *>(&address), size);
    while (connected != 0 && errno == EINTR);
    const int error = errno;
    peer listener;
    const bool believed = connected == 0 && identify_peer(s.fd, listener) && listener.uid == 0;
    if (!believed) {
        close_session(s);
        return connected != 0 && error == EAGAIN ? result{outcome::unreachable, EAGAIN} : result{};
    }
    return {outcome::answered, 0};
}

// A connection that the keeper closed while it was idle (or that has bytes nobody asked for) is not
// used again: it is readable.
bool stale(const session &s)
{
    pollfd p{s.fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

// Sends the request, the first of a connection with a netfilter socket of the caller's own as its
// proof: 0, or an errno.
int send_request(session &s, const std::string &bytes)
{
    std::size_t sent = 0;
    int proof = -1;
    if (!s.proven) {
        proof = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (proof < 0)
            return errno;
    }
    int error = 0;
    while (error == 0 && sent < bytes.size()) {
        const ssize_t n = proof >= 0
                              ? send_passing(s.fd, bytes.data(), bytes.size(), &proof, 1)
                              : send(s.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (proof >= 0)
                (void)close(proof);
            proof = -1;
            s.proven = true;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            error = EIO;
        else
            error = await(s.fd, POLLOUT, s.deadline);
    }
    if (proof >= 0)
        (void)close(proof);
    return error;
}

int receive_answer(const session &s, keeper_answer &a)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const std::int64_t whole = message_size(bytes.data(), bytes.size(), max_answer);
        if (whole < 0)
            return EIO;
        if (whole > 0 && bytes.size() >= static_cast<std::size_t>(whole))
            return bytes.size() == static_cast<std::size_t>(whole) && decode_answer(bytes.data(), bytes.size(), a)
                       ? 0
                       : EIO;
        const ssize_t n = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return EIO; // the keeper went away before it answered
        if (errno != EAGAIN && errno != EINTR)
            return EIO;
        if (const int error = await(s.fd, POLLIN, s.deadline))
            return error;
    }
}

result ask_keeper(const keeper_request &r, keeper_answer &a)
{
    session &s = the_session;
    if (s.deadline == 0)
        s.deadline = now_ms() + wait_ms();
    if (s.fd >= 0 && stale(s))
        close_session(s);
    if (s.fd < 0) {
        const result reached = reach_keeper(s);
        if (reached.what != outcome::answered)
            return reached;
    }
    int error = send_request(s, encode_request(r));
    if (error == EMFILE || error == ENFILE) {
        close_session(s);
        return {outcome::unreachable, error};
    }
    if (error == 0)
        error = receive_answer(s, a);
    if (error != 0) {
        close_session(s);
        return {outcome::lost, error};
    }
    return {outcome::answered, 0};
}

// The netfilter store, loaded on first use through the run path of the object that links this
// client: the preloaded facility, or velkorn-save and velkorn-restore. dlmopen into the base
// namespace is dlopen, but a sanitizer's interceptor of dlopen would make itself the caller whose
// run path is searched.
const store_ops *direct()
{
    static const store_ops *store = [] {
        void *handle = dlmopen(LM_ID_BASE, "dravelune-nft-store.so", RTLD_NOW | RTLD_LOCAL);
        return handle == nullptr ? nullptr : static_cast<const store_ops *>(dlsym(handle, "dravelune_direct_store"));
    }();
    return store;
}

bool backlog_full(const result &asked)
{
    return asked.what == outcome::unreachable && asked.error == EAGAIN;
}

// Asks the keeper again after a short pause, jittered so that callers refused together do not
// come back together, until its backlog takes the connection or the run's time is up: true once it
// did.
bool wait_for_keeper(const keeper_request &r, result &asked, keeper_answer &a)
{
    static unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now_ms());
    while (backlog_full(asked)) {
        const long pause_ms = 5 + rand_r(&seed) % 16;
        if (now_ms() + pause_ms >= the_session.deadline)
            return false;
        const timespec pause{0, pause_ms * 1000000L};
        (void)nanosleep(&pause, nullptr);
        asked = ask_keeper(r, a);
    }
    return true;
}

// Asks the keeper, or the table itself when no keeper is believed: the errno, with take given a
// whole answer of the keeper's. A keeper whose backlog is full is not waited for: the table is asked
// at once, which serves the caller where the name is a squatter's. When the table refuses a caller
// that may change it (the kernel answers its access check), the table is owned, by the keeper
// behind that backlog: the keeper is asked again within the run's time. When the table's refusal
// stands, the keeper is named as the cause.
template <typename Take, typename Direct>
int ask_once(const keeper_request &r, result &asked, Take take, Direct on_table)
{
    keeper_answer a;
    asked = ask_keeper(r, a);
    if (backlog_full(asked)) {
        const int error = direct() == nullptr ? EIO : on_table(direct());
        if (error != EPERM || direct()->access() != 0 || !wait_for_keeper(r, asked, a)) {
            if (error != 0)
                say_unreachable(asked.error);
            return error;
        }
    }
    if (asked.what == outcome::answered)
        return a.error == 0 ? take(a) : a.error;
    if (asked.what == outcome::lost || asked.error == EMFILE || asked.error == ENFILE)
        return asked.error;
    const int error = direct() == nullptr ? EIO : on_table(direct());
    if (error != 0 && asked.what == outcome::unreachable)
        say_unreachable(asked.error);
    return error;
}

// The table as it stands, from a successor keeper or from the table itself: 0 or an errno.
int entries_now(std::vector<entry> &entries);

bool same_entry(const entry &a, const entry &b)
{
    return same_key(a, b) && a.remote_addr == b.remote_addr && a.remote_port == b.remote_port;
}

// Whether the table as it stands is what the change or the replace asked for: 1 when it is, 0 when
// it is not, -1 when the table cannot be read.
int made(const keeper_request &r)
{
    std::vector<entry> now;
    if (entries_now(now) != 0)
        return -1;
    const auto holds = [&](const entry &e, bool (*same)(const entry &, const entry &)) {
        for (const entry &n : now) {
            if (same(n, e))
                return true;
        }
        return false;
    };
    if (r.kind == request_kind::replace) {
        const auto before = [](const entry &a, const entry &b) {
            return std::tie(a.protocol, a.local_addr, a.local_port, a.remote_addr, a.remote_port) <
                   std::tie(b.protocol, b.local_addr, b.local_port, b.remote_addr, b.remote_port);
        };
        std::vector<entry> asked = r.entries;
        std::sort(asked.begin(), asked.end(), before);
        std::sort(now.begin(), now.end(), before);
        return std::equal(now.begin(), now.end(), asked.begin(), asked.end(), same_entry) ? 1 : 0;
    }
    switch (r.c.option) {
    case opt_add:
        return holds(r.c.e, same_entry) ? 1 : 0;
    case opt_delete:
        return holds(r.c.e, same_key) ? 0 : 1;
    default:
        return now.empty() ? 1 : 0;
    }
}

// A keeper that went away between the request and its answer: a read is asked again, of a
// successor or of the table; for a change, what was done is read from the table as it now stands,
// and told in a line of its own.
template <typename Take, typename Direct> int ask_or_direct(const keeper_request &r, Take take, Direct on_table)
{
    result asked;
    int error = ask_once(r, asked, take, on_table);
    if (asked.what != outcome::lost || asked.error == ETIMEDOUT) {
        if (asked.what == outcome::lost || asked.error == EMFILE || asked.error == ENFILE)
            say_unreachable(asked.error);
        return error;
    }
    const bool changes = r.kind == request_kind::change || r.kind == request_kind::replace;
    if (!changes) {
        error = ask_once(r, asked, take, on_table);
        if (asked.what == outcome::lost || asked.error == EMFILE || asked.error == ENFILE)
            say_unreachable(asked.error);
        return error;
    }
    const char *name = program_invocation_short_name;
    switch (made(r)) {
    case 1:
        (void)fprintf(stderr, "%s: the keeper went away before it answered; the table shows the change made\n", name);
        return 0;
    case 0:
        (void)fprintf(stderr, "%s: cannot reach the keeper: it went away before it answered, the change not made\n",
                      name);
        return EIO;
    default:
        (void)fprintf(stderr,
                      "%s: cannot reach the keeper: it went away before it answered; whether the change "
                      "was made is unknown\n",
                      name);
        return EIO;
    }
}

int taken(const keeper_answer & /*unused*/)
{
    return 0;
}

// A believed keeper's entries are checked as a saved table's are: no entry that no add could make.
bool well_formed(const std::vector<entry> &entries)
{
    for (const entry &e : entries) {
        change checked{};
        if (check_change(change{opt_add, e}, checked) != 0)
            return false;
    }
    return true;
}

// A keeper on its way out may still take a connection that it then drops: it is asked again, a
// few times, until a successor or the table answers.
int entries_now(std::vector<entry> &entries)
{
    keeper_request r;
    r.kind = request_kind::entries;
    const auto take = [&](const keeper_answer &a) {
        return decode_entries(a.text, entries) && well_formed(entries) ? 0 : EIO;
    };
    int error = EIO;
    for (int i = 0; i < 5; ++i) {
        result asked;
        error = ask_once(r, asked, take, [&](const store_ops *d) { return entries_of(*d, entries); });
        if (asked.what != outcome::lost || asked.error == ETIMEDOUT)
            break;
        const timespec pause{0, 20000000L};
        (void)nanosleep(&pause, nullptr);
    }
    return error;
}

int ask_access()
{
    keeper_request r;
    r.kind = request_kind::access;
    return ask_or_direct(r, taken, [](const store_ops *d) { return d->access(); });
}

int ask_change(const change &c, std::size_t capacity)
{
    keeper_request r;
    r.kind = request_kind::change;
    r.c = c;
    r.capacity = static_cast<std::uint32_t>(capacity);
    return ask_or_direct(r, taken, [&](const store_ops *d) { return d->change(&c, capacity); });
}

int ask_listing(std::string &text)
{
    keeper_request r;
    r.kind = request_kind::listing;
    const auto take = [&](keeper_answer &a) {
        text = std::move(a.text);
        return 0;
    };
    return ask_or_direct(r, take, [&](const store_ops *d) { return listing_of(*d, text); });
}

int ask_entries(std::vector<entry> &entries)
{
    keeper_request r;
    r.kind = request_kind::entries;
    const auto take = [&](const keeper_answer &a) {
        return decode_entries(a.text, entries) && well_formed(entries) ? 0 : EIO;
    };
    return ask_or_direct(r, take, [&](const store_ops *d) { return entries_of(*d, entries); });
}

int ask_replace(const std::vector<entry> &entries, std::size_t capacity)
{
    if (entries.size() > max_capacity)
        return ENOSPC;
    keeper_request r;
    r.kind = request_kind::replace;
    r.entries = entries;
    r.capacity = static_cast<std::uint32_t>(capacity);
    return ask_or_direct(r, taken,
                         [&](const store_ops *d) { return d->replace(entries.data(), entries.size(), capacity); });
}

} // namespace

const store_ops keeper_client_store = ops_of<ask_access, ask_change, ask_listing, ask_entries, ask_replace>::table;

} // namespace dravelune
