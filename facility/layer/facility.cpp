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
#include <string>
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

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using socket_fn = int (*)(int, int, int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using fopen_fn = FILE *(*)(const char *, const char *);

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
        fd = real<socket_fn>("socket")(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
        const std::uint64_t cookie = fd == -1 ? 0 : cookie_of(fd);
        if (cookie == 0)
            error = fd == -1 ? errno : EIO;
        else
            control_sockets.push_back(cookie);
    }
    journal("socket result=" + error_text(error));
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
    journal("setsockopt opt=" + std::to_string(option) + " len=" + std::to_string(length) + " data=" + hex +
            " result=" + error_text(error));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

bool is_command(int fd, int level, int option)
{
    return active() && level == IPPROTO_IP && option >= opt_add && option <= opt_clear && is_control_socket(fd);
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
    journal("close result=" + error_text(error));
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
    journal("open result=" + error_text(error));
    if (error != 0)
        errno = error;
    return stream;
}

int set_option(const char *name, int fd, int level, int option, const void *value, socklen_t length)
{
    const int saved = errno;
    if (is_command(fd, level, option))
        return handle_command(option, value, length);
    const setsockopt_fn next = real<setsockopt_fn>(name);
    errno = saved;
    return next(fd, level, option, value, length);
}

FILE *open_file(const char *name, const char *file, const char *mode)
{
    const int saved = errno;
    if (active() && file != nullptr && strcmp(file, listing_path) == 0)
        return open_listing(mode);
    const fopen_fn next = real<fopen_fn>(name);
    errno = saved;
    return next(file, mode);
}

int make_socket(int domain, int type, int protocol)
{
    if (active() && domain == AF_INET && (type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) == SOCK_RAW &&
        protocol == IPPROTO_RAW)
        return create_control_socket(type);
    const int saved = errno;
    const socket_fn next = real<socket_fn>("socket");
    errno = saved;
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

__attribute__((constructor)) void load()
{
    const int saved = errno;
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
        journal("load pid=" + std::to_string(getpid()) + " arch=" + arch + " program=" + program_invocation_short_name);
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
    return set_option("setsockopt", fd, level, option, value, length);
}

#if defined(__i386__)
// The 64-bit time variant that 32-bit programs built with _TIME_BITS=64 call.
EXPORT int __setsockopt64(int fd, int level, int option, const void *value, socklen_t length)
{
    return set_option("__setsockopt64", fd, level, option, value, length);
}
#endif

EXPORT FILE *fopen(const char *file, const char *mode)
{
    return open_file("fopen", file, mode);
}

EXPORT FILE *fopen64(const char *file, const char *mode)
{
    return open_file("fopen64", file, mode);
}
