// SPDX-License-Identifier: GPL-2.0-or-later
// The port-forwarding facility's calls: preloaded, it answers the raw-socket options and the table file.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_CHECK_MEM_IS_DEFINED(address, length) ((void)(address), (void)(length))
#endif

#include "settings.hpp"
#include "store.hpp"
#include "table.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace dravelune;

const char listing_path[] = "/proc/net/dravelune";

using socket_fn = int (*)(int, int, int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using fopen_fn = FILE *(*)(const char *, const char *);

// The function this library stands in front of, looked up on first use; errno is kept.
template <typename F> F look_up(const char *name)
{
    const int saved = errno;
    const auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    errno = saved;
    return f;
}

socket_fn real_socket()
{
    static const socket_fn f = look_up<socket_fn>("socket");
    return f;
}

setsockopt_fn real_setsockopt()
{
    static const setsockopt_fn f = look_up<setsockopt_fn>("setsockopt");
    return f;
}

#if defined(__i386__)
setsockopt_fn real_setsockopt64()
{
    static const setsockopt_fn f = look_up<setsockopt_fn>("__setsockopt64");
    return f;
}
#endif

fopen_fn real_fopen()
{
    static const fopen_fn f = look_up<fopen_fn>("fopen");
    return f;
}

fopen_fn real_fopen64()
{
    static const fopen_fn f = look_up<fopen_fn>("fopen64");
    return f;
}

// The errno that a call's answer carries for what its logic threw.
int error_of_exception()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (const std::length_error &) {
        return ENOMEM;
    } catch (const std::system_error &e) {
        const bool an_errno =
            e.code().category() == std::system_category() || e.code().category() == std::generic_category();
        return an_errno && e.code().value() > 0 ? e.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

// A journal line that cannot be made for want of memory is left out: it never turns an answer
// that the store gave into another.
template <typename F> void note(F make_line)
{
    try {
        journal(make_line());
    } catch (...) {
    }
}

bool active()
{
    return store_active();
}

// A malformed setting makes every answer EINVAL, so that the mistake cannot go unnoticed.
int refused_setting()
{
    return config().malformed.empty() ? 0 : EINVAL;
}

// A socket's cookie is never given to another socket, as a descriptor or an inode number may be.
std::vector<std::uint64_t> control_sockets;

std::uint64_t cookie_of(int fd)
{
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    return getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 ? cookie : 0;
}

bool is_control_socket(int fd)
{
    if (control_sockets.empty())
        return false;
    const int saved = errno;
    const std::uint64_t cookie = cookie_of(fd);
    errno = saved;
    return cookie != 0 && std::find(control_sockets.begin(), control_sockets.end(), cookie) != control_sockets.end();
}

int create_control_socket(int type)
{
    int error = refused_setting();
    if (error == 0)
        error = config().unprivileged ? EPERM : injected(p_socket);
    if (error == 0)
        error = store_access();
    int fd = -1;
    if (error == 0) {
        // Room for the cookie first, so that no socket is made that cannot be kept.
        control_sockets.reserve(control_sockets.size() + 1);
        fd = real_socket()(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
        const std::uint64_t cookie = fd == -1 ? 0 : cookie_of(fd);
        if (cookie == 0)
            error = fd == -1 ? errno : EIO;
        else
            control_sockets.push_back(cookie);
    }
    note([&] { return "socket result=" + error_text(error); });
    if (error != 0) {
        if (fd != -1)
            close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Copies the caller's bytes as a kernel does: EFAULT, not a crash, for memory that cannot be read.
bool copy_from_caller(const void *value, std::size_t length, unsigned char *out)
{
    if (length == 0)
        return true;
    if (value == nullptr)
        return false;
    iovec local{out, length};
    iovec remote{const_cast<void *>(value), length}; // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

int carry_out(int option, const unsigned char *record, std::size_t length)
{
    change c{};
    int error = check_request(option, record, length, c);
    if (error == 0)
        error = injected(option == opt_add ? p_add : option == opt_delete ? p_delete : p_clear);
    if (error == 0)
        error = store_change(c, config().capacity);
    return error;
}

// Only as much of the caller's memory is read as a request can use: the record, never past length.
int handle_command(int option, const void *value, socklen_t length)
{
    unsigned char record[record_size] = {};
    const std::size_t used = std::min<std::size_t>(length, record_size);
    int error = refused_setting();
    if (error == 0 && config().absent)
        error = ENOPROTOOPT;
    const bool readable = error == 0 && copy_from_caller(value, used, record);
    if (error == 0 && !readable)
        error = EFAULT;
    std::string hex;
    if (readable) {
        VALGRIND_CHECK_MEM_IS_DEFINED(value, used);
        const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < used; ++i) {
            hex += digits[record[i] >> 4U];
            hex += digits[record[i] & 15U];
        }
        error = carry_out(option, record, length);
    }
    note([&] {
        return "setsockopt opt=" + std::to_string(option) + " len=" + std::to_string(length) + " data=" + hex +
               " result=" + error_text(error);
    });
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

bool is_command(int fd, int level, int option)
{
    return level == IPPROTO_IP && option >= opt_add && option <= opt_clear && active() && is_control_socket(fd);
}

// The listing stream serves a rendering made when the file is opened.
struct listing {
    std::string text;
    std::size_t offset;
    int read_error;
};

ssize_t listing_read(void *cookie, char *buffer, size_t size)
{
    auto *l = static_cast<listing *>(cookie);
    std::size_t end = l->text.size();
    if (l->read_error != 0) {
        // A failing read still delivers the first line, so the copy is seen to end early.
        end = l->text.find('\n');
        end = end == std::string::npos ? 0 : end + 1;
        if (l->offset >= end) {
            errno = l->read_error;
            return -1;
        }
    }
    const std::size_t n = std::min(size, end - l->offset);
    memcpy(buffer, l->text.data() + l->offset, n);
    l->offset += n;
    return static_cast<ssize_t>(n);
}

int listing_close(void *cookie)
{
    delete static_cast<listing *>(cookie);
    const int error = injected(p_close);
    note([&] { return "close result=" + error_text(error); });
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

FILE *open_listing(const char *mode)
{
    int error = refused_setting();
    if (error == 0)
        error = config().absent ? ENOENT : injected(p_open);
    if (error == 0 && (mode[0] != 'r' || strchr(mode, '+') != nullptr))
        error = EACCES;
    if (error == 0)
        error = store_access();
    std::string text;
    if (error == 0)
        error = store_listing(text);
    FILE *stream = nullptr;
    if (error == 0) {
        auto *l = new listing{std::move(text), 0, injected(p_read)};
        stream = fopencookie(l, "r", {listing_read, nullptr, nullptr, listing_close});
        if (stream == nullptr) {
            error = errno;
            delete l;
        }
    }
    note([&] { return "open result=" + error_text(error); });
    if (error != 0)
        errno = error;
    return stream;
}

// Each call's logic answers for itself: whatever it throws is an errno, never the end of the
// process. Calls that are not the facility's go to the next function untouched, errno kept.
int set_option(setsockopt_fn next, int fd, int level, int option, const void *value, socklen_t length)
{
    try {
        const int saved = errno;
        if (is_command(fd, level, option))
            return handle_command(option, value, length);
        errno = saved;
    } catch (...) {
        errno = error_of_exception();
        return -1;
    }
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, level, option, value, length);
}

FILE *open_file(fopen_fn next, const char *file, const char *mode)
{
    try {
        const int saved = errno;
        if (file != nullptr && strcmp(file, listing_path) == 0 && active())
            return open_listing(mode);
        errno = saved;
    } catch (...) {
        errno = error_of_exception();
        return nullptr;
    }
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return next(file, mode);
}

int make_socket(int domain, int type, int protocol)
{
    try {
        const int saved = errno;
        if (domain == AF_INET && (type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) == SOCK_RAW && protocol == IPPROTO_RAW &&
            active())
            return create_control_socket(type);
        errno = saved;
    } catch (...) {
        errno = error_of_exception();
        return -1;
    }
    const socket_fn next = real_socket();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(domain, type, protocol);
}

const char *library_name()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&library_name), &info) == 0 || info.dli_fname == nullptr)
        return "dravelune";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash == nullptr ? info.dli_fname : slash + 1;
}

void announce()
{
    if (active()) {
        if (!config().malformed.empty())
            (void)fprintf(stderr, "%s: malformed setting %s: every request fails with EINVAL\n", library_name(),
                          config().malformed.c_str());
#if defined(__i386__)
        const char *arch = "i386";
#elif defined(__x86_64__)
        const char *arch = "x86_64";
#else
        const char *arch = "other";
#endif
        note([&] {
            return "load pid=" + std::to_string(getpid()) + " arch=" + arch +
                   " program=" + program_invocation_short_name;
        });
    }
}

// Nothing the library meets at its loading ends the process that loads it.
__attribute__((constructor)) void load()
{
    const int saved = errno;
    try {
        announce();
    } catch (...) {
    }
    errno = saved;
}

} // namespace

EXPORT int socket(int domain, int type, int protocol) noexcept
{
    return make_socket(domain, type, protocol);
}

EXPORT int setsockopt(int fd, int level, int option, const void *value, socklen_t length) noexcept
{
    return set_option(real_setsockopt(), fd, level, option, value, length);
}

#if defined(__i386__)
// The 64-bit time variant that 32-bit programs built with _TIME_BITS=64 call.
EXPORT int __setsockopt64(int fd, int level, int option, const void *value, socklen_t length)
{
    return set_option(real_setsockopt64(), fd, level, option, value, length);
}
#endif

EXPORT FILE *fopen(const char *file, const char *mode)
{
    return open_file(real_fopen(), file, mode);
}

EXPORT FILE *fopen64(const char *file, const char *mode)
{
    return open_file(real_fopen64(), file, mode);
}
