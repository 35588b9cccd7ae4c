// SPDX-License-Identifier: GPL-2.0-or-later
// The keeper's clients on non-blocking sockets in one poll loop. A connection carries requests one
// after another, each answered before the next is read; its first request comes with the caller's
// proof (see proof.hpp), which the kernel checks while the loop serves the others. Every phase of a
// connection has its deadline: a client that sends what is no request, sends too slowly or does not
// read its answer in time is cut off. Requests are carried out one at a time by the netfilter store
// in this process; the time that takes is not counted against the other clients' deadlines.
#include "serve.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "audit.hpp"
#include "closer.hpp"
#include "passing.hpp"
#include "peer.hpp"
#include "proof.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace dravelune {
namespace {

// A request, the first with its proof, comes whole within this of the connection or of the answer
// before it.
constexpr std::int64_t request_ms = 2000;
// The kernel answers a proof at once; the caller may have read the answer away.
constexpr std::int64_t proof_ms = 1000;
// An answer is read whole within this.
constexpr std::int64_t answer_ms = 5000;
// Connections at once: each user of another uid than root has a few, and room is kept for root's.
constexpr std::size_t max_clients = 128;
constexpr std::size_t per_user = 8;
constexpr std::size_t kept_for_root = 16;
// The bytes of answers held for clients that have not read them yet; a listing or the entries that
// would go past it are answered ENOBUFS.
constexpr std::size_t most_held = std::size_t{32} << 20U;
// Descriptors with the closer at most: past them a refused connection's is closed in the loop.
constexpr std::size_t most_closing = 2 * max_clients;
// One wake of the loop takes at most this many connections from the backlog.
constexpr int most_accepted = 512;

enum class phase { reading, proving, answering };

struct client {
    int fd = -1;
    caller who;
    phase at = phase::reading;
    std::int64_t deadline = 0;
    bool proven = false;
    bool last = false; // closed once its answer is written
    int proof = -1;
    std::uint32_t seq = 0;
    std::string in;
    keeper_request pending; // while its proof is checked
    std::string out;
    std::size_t sent = 0;
};

struct loop_state {
    std::list<client> clients;
    // A user's places: its connections, and the descriptors of its with the closer.
    std::map<uid_t, std::size_t> per_uid;
    std::size_t closing = 0;
    std::size_t releasing = 0; // netlink sockets with the closer, which hold no place
    std::size_t held = 0;
};

// The tag of a closed netlink socket, which held no place: no user has this id.
constexpr uid_t no_place = static_cast<uid_t>(-1);
// Past this many netlink sockets with the closer, the loop releases one itself.
constexpr std::size_t most_releasing = 64;

void release_place(loop_state &s, uid_t uid)
{
    const auto count = s.per_uid.find(uid);
    if (count != s.per_uid.end() && --count->second == 0)
        s.per_uid.erase(count);
}

void hand_to_closer(loop_state &s, int fd, uid_t uid)
{
    close_later(fd, uid);
    ++s.per_uid[uid];
    ++s.closing;
}

void take_back_places(loop_state &s)
{
    std::vector<uid_t> closed;
    take_closed(closed);
    for (const uid_t uid : closed) {
        if (uid == no_place) {
            --s.releasing;
            continue;
        }
        release_place(s, uid);
        --s.closing;
    }
}

// A file a caller passed may block on its last close (a lingering TCP socket, a FUSE file): it goes
// to the closer, holding its caller's place meanwhile. A netlink socket's release waits only for the
// kernel to free the last commit's objects (a grace period): it goes to the closer too, holding no
// place, unless many wait already. The type is asked of the socket alone: a stat of a FUSE file may
// block too.
void dispose(loop_state &s, int fd, uid_t uid)
{
    int domain = -1;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || size != sizeof domain || domain != AF_NETLINK) {
        hand_to_closer(s, fd, uid);
    } else if (s.releasing < most_releasing) {
        close_later(fd, no_place);
        ++s.releasing;
    } else {
        (void)close(fd);
    }
}

// A connection's socket holds what the caller sent and the loop did not read, descriptors too, which
// its close drops: the caller can send no more once it is shut down, and one with bytes left in it
// goes to the closer (past most_closing, a refused connection's is closed here, its place being none).
void close_connection(loop_state &s, int fd, uid_t uid, bool placed)
{
    (void)shutdown(fd, SHUT_RDWR);
    int unread = 0;
    const bool empty = ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    if (!empty && (placed || s.closing < most_closing))
        hand_to_closer(s, fd, uid);
    else
        (void)close(fd);
}

std::size_t entry_count()
{
    std::vector<entry> entries;
    return store_entries(entries) == 0 ? entries.size() : 0;
}

// The journal line of a change carried out, written once its answer went out.
struct audit_note {
    enum class kind { none, change, replace } what = kind::none;
    change c{};
    std::size_t before = 0;
    std::size_t entries = 0;
};

void write_note(const audit_note &n, const caller &who)
{
    if (n.what == audit_note::kind::change)
        audit_change(n.c, n.before, who);
    else if (n.what == audit_note::kind::replace)
        audit_replace(n.entries, n.before, who);
}

keeper_answer carry_out(const keeper_request &r, audit_note &note)
{
    keeper_answer a;
    const std::size_t capacity = std::min<std::size_t>(r.capacity, max_capacity);
    switch (r.kind) {
    case request_kind::access:
        break;
    case request_kind::change: {
        change c{};
        a.error = check_change(r.c, c);
        const std::size_t before = a.error == 0 && c.option == opt_clear ? entry_count() : 0;
        if (a.error == 0)
            a.error = store_change(c, capacity);
        if (a.error == 0)
            note = audit_note{audit_note::kind::change, c, before, 0};
        break;
    }
    case request_kind::listing:
        a.error = store_listing(a.text);
        break;
    case request_kind::entries:
        a.error = store_entries(a.entries);
        break;
    case request_kind::replace: {
        // Every entry as an add would check it, so that no entry is laid that no add could make.
        std::vector<entry> checked;
        checked.reserve(r.entries.size());
        for (const entry &e : r.entries) {
            change c{};
            a.error = check_change(change{opt_add, e}, c);
            if (a.error != 0)
                break;
            checked.push_back(c.e);
        }
        if (a.error != 0)
            break;
        const std::size_t before = entry_count();
        a.error = store_replace(checked, capacity);
        if (a.error == 0)
            note = audit_note{audit_note::kind::replace, {}, before, r.entries.size()};
        break;
    }
    }
    if (a.error != 0) {
        a.text.clear();
        a.entries.clear();
    }
    return a;
}

void answer(loop_state &s, client &c, const keeper_answer &a)
{
    c.out = encode_answer(a);
    if (s.held + c.out.size() > most_held)
        c.out = encode_answer(keeper_answer{ENOBUFS, {}, {}});
    s.held += c.out.size();
    c.sent = 0;
    c.at = phase::answering;
    c.deadline = now_ms() + answer_ms;
}

// Sends what the socket takes of the answer at once: false for a client to be cut off.
bool send_some(client &c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Carries out a proven client's request, the time it took given back to every other client. A
// change's journal line is written once its answer is on its way, so that the caller does not wait
// for the journal (whose socket may be full); the line depends on nothing the caller does after.
// What the socket did not take here, the loop sends, or cuts the client off.
void serve_request(loop_state &s, client &c, const keeper_request &r)
{
    const std::int64_t begin = now_ms();
    keeper_answer a;
    audit_note note;
    try {
        a = carry_out(r, note);
    } catch (const std::bad_alloc &) {
        a = keeper_answer{ENOMEM, {}, {}};
    }
    answer(s, c, a);
    (void)send_some(c);
    try {
        write_note(note, c.who);
    } catch (const std::bad_alloc &) {
    }
    const std::int64_t took = now_ms() - begin;
    for (client &other : s.clients) {
        if (&other != &c)
            other.deadline += took;
    }
}

void refuse(loop_state &s, client &c)
{
    audit_refusal(c.who, now_ms());
    c.last = true;
    answer(s, c, keeper_answer{EPERM, {}, {}});
}

void end_proof(loop_state &s, client &c)
{
    if (c.proof >= 0)
        dispose(s, c.proof, c.who.uid);
    c.proof = -1;
}

void check_proof(loop_state &s, client &c, bool expired);

// A whole request read: false for bytes that are none.
bool take_request(loop_state &s, client &c)
{
    keeper_request r;
    if (!decode_request(c.in.data(), c.in.size(), r))
        return false;
    std::string().swap(c.in);
    if (c.proven) {
        serve_request(s, c, r);
        return true;
    }
    if (c.proof < 0 || start_proof(c.proof, c.seq) != 0) {
        end_proof(s, c);
        refuse(s, c);
        return true;
    }
    c.pending = std::move(r);
    c.at = phase::proving;
    c.deadline = now_ms() + proof_ms;
    // The kernel answers within the send, so the answer is most often there already.
    check_proof(s, c, false);
    return true;
}

// Reads what is there: false when the client is to be cut off.
bool read_from(loop_state &s, client &c)
{
    char buffer[65536];
    for (;;) {
        const std::size_t room = max_request - c.in.size();
        std::vector<int> passed;
        const ssize_t n = receive_passed(c.fd, buffer, std::min(sizeof buffer, room + 1), passed);
        const int error = errno;
        // The proof comes alone with the first bytes of the connection, and only then.
        if (n < 0 || passed.size() > 1 || (!passed.empty() && (c.proven || c.proof >= 0 || !c.in.empty()))) {
            for (const int fd : passed)
                dispose(s, fd, c.who.uid);
            return n < 0 && passed.empty() && (error == EAGAIN || error == EINTR);
        }
        if (!passed.empty())
            c.proof = passed[0];
        if (n == 0)
            return false;
        c.in.append(buffer, static_cast<std::size_t>(n));
        const std::int64_t whole = message_size(c.in.data(), c.in.size(), max_request);
        if (whole < 0 || c.in.size() > max_request)
            return false;
        if (whole > 0 && c.in.size() >= static_cast<std::size_t>(whole))
            return c.in.size() == static_cast<std::size_t>(whole) && take_request(s, c);
    }
}

void check_proof(loop_state &s, client &c, bool expired)
{
    const int result = read_proof(c.proof, c.seq);
    if (result == EAGAIN && !expired)
        return;
    if (result != 0) {
        end_proof(s, c);
        refuse(s, c);
        return;
    }
    // The proven socket is closed with the connection, not before the answer: the release of a
    // netfilter socket that has sent waits for the kernel to free the last commit's objects (a grace
    // period), and that is not to be waited for between a request and its answer.
    c.proven = true;
    const keeper_request r = std::move(c.pending);
    c.pending = keeper_request{};
    serve_request(s, c, r);
}

// Writes what the socket takes: false when the client is to be cut off, or done with.
bool write_to(loop_state &s, client &c)
{
    if (!send_some(c))
        return false;
    if (c.sent < c.out.size())
        return true;
    s.held -= c.out.size();
    std::string().swap(c.out);
    c.sent = 0;
    c.at = phase::reading;
    c.deadline = now_ms() + request_ms;
    return !c.last;
}

void drop(loop_state &s, client &c)
{
    close_connection(s, c.fd, c.who.uid, true);
    end_proof(s, c);
    s.held -= c.out.size();
    release_place(s, c.who.uid);
}

// Takes what the backlog holds, so that no connect waits on it; a connection beyond its user's
// share is closed at once.
void accept_clients(int listener, loop_state &s)
{
    for (int i = 0; i < most_accepted; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        peer p;
        if (!identify_peer(fd, p)) {
            (void)close(fd);
            continue;
        }
        const auto found = s.per_uid.find(p.uid);
        const std::size_t mine = found == s.per_uid.end() ? 0 : found->second;
        const std::size_t taken = s.clients.size() + s.closing;
        const bool room = p.uid == 0 ? taken < max_clients : mine < per_user && taken < max_clients - kept_for_root;
        if (!room) {
            close_connection(s, fd, p.uid, false);
            continue;
        }
        ++s.per_uid[p.uid];
        client c;
        c.fd = fd;
        c.who = {p.uid, p.pid};
        c.deadline = now_ms() + request_ms;
        s.clients.push_back(std::move(c));
    }
}

short events_of(const client &c)
{
    if (c.at == phase::answering)
        return static_cast<short>(POLLOUT);
    return c.at == phase::reading ? static_cast<short>(POLLIN) : static_cast<short>(0);
}

socklen_t name_address(sockaddr_un &address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, keeper_name, sizeof keeper_name - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof keeper_name - 1);
}

} // namespace

int listen_as_keeper()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    const socklen_t size = name_address(address);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool holder_of_name(peer &holder)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    const socklen_t size = name_address(address);
    const bool told = connect(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0 && identify_peer(fd, holder);
    (void)close(fd);
    return told;
}

int serve(int listener, int stop)
{
    const int closed = start_closer();
    if (closed < 0)
        return errno;
    loop_state s;
    std::vector<pollfd> polled;
    const auto end_all = [&] {
        for (client &c : s.clients)
            drop(s, c);
        s.clients.clear();
    };
    // Once asked to stop, the keeper accepts no one but finishes the clients it accepted, each within
    // its time: under velkorn.socket the others wait in the queue for the next keeper.
    bool stopping = false;
    for (;;) {
        polled.clear();
        polled.push_back({stopping ? -1 : stop, POLLIN, 0});
        polled.push_back({stopping ? -1 : listener, POLLIN, 0});
        polled.push_back({closed, POLLIN, 0});
        std::int64_t next = -1;
        for (const client &c : s.clients) {
            polled.push_back({c.fd, events_of(c), 0});
            polled.push_back({c.at == phase::proving ? c.proof : -1, POLLIN, 0});
            next = next < 0 ? c.deadline : std::min(next, c.deadline);
        }
        const std::int64_t wait = next < 0 ? -1 : std::max<std::int64_t>(0, next - now_ms()) + 1;
        if (poll(polled.data(), polled.size(), static_cast<int>(std::min<std::int64_t>(wait, 60000))) < 0 &&
            errno != EINTR) {
            const int error = errno;
            end_all();
            return error;
        }
        stopping = stopping || (polled[0].revents & POLLIN) != 0;
        if ((polled[2].revents & POLLIN) != 0)
            take_back_places(s);
        std::size_t at = 3;
        for (auto it = s.clients.begin(); it != s.clients.end(); at += 2) {
            client &c = *it;
            const short events = polled[at].revents;
            const bool expired = now_ms() >= c.deadline;
            bool keep = true;
            if (c.at == phase::proving) {
                if (polled[at + 1].revents != 0 || expired)
                    check_proof(s, c, expired);
            } else if (expired) {
                keep = false;
            } else if (c.at == phase::reading && events != 0) {
                keep = read_from(s, c);
            }
            if (keep && c.at == phase::answering)
                keep = write_to(s, c);
            if (keep) {
                ++it;
                continue;
            }
            drop(s, c);
            it = s.clients.erase(it);
        }
        if (stopping && s.clients.empty())
            return 0;
        if ((polled[1].revents & POLLIN) != 0)
            accept_clients(listener, s);
    }
}

} // namespace dravelune
