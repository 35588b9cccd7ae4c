// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded before a facility, makes the Nth allocation (FAIL_MALLOC_AT=N) that the facility's calls
// make fail with ENOMEM; allocations outside socket(), setsockopt() and fopen() are not counted. At
// exit the number counted is written to the file FAIL_MALLOC_COUNT names, when it is set.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
// The wrappers below forward to these glibc entry points instead of looking up the next malloc
// with dlsym, which may itself allocate and so enter the wrapper again.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Zero, which stays when FAIL_MALLOC_AT is unset, makes nothing fail: the count is already 1 at
// its first comparison.
unsigned long fail_at = 0;
unsigned long counted = 0;
// Above zero while a counted_call runs. It is a depth, not a flag, so that a nested wrapped call
// does not end the counting of the outer one.
int depth = 0;

__attribute__((constructor)) void load()
{
    if (const char *n = getenv("FAIL_MALLOC_AT"))
        fail_at = strtoul(n, nullptr, 10);
}

bool fails()
{
    // The depth is tested first, so an allocation outside the wrapped calls leaves the count
    // alone. With fail_at 2 the counts run 1, 2, 3 and just the second allocation fails.
    return depth > 0 && ++counted == fail_at;
}

__attribute__((destructor)) void unload()
{
    const char *path = getenv("FAIL_MALLOC_COUNT");
    if (path == nullptr)
        return;
    // Room for the 20 digits of the largest 64-bit value, the newline and the terminating null.
    char text[24];
    const int n = snprintf(text, sizeof text, "%lu\n", counted);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, static_cast<std::size_t>(n));
        close(fd);
    }
}

// Counts the allocations of one call of the next library's function.
template <typename F, typename... A> auto counted_call(const char *name, A... args)
{
    // The lookup may change errno, so the caller's value is put back before the real call.
    // Afterwards errno is left as that call set it, so its ENOMEM reaches the caller.
    const int saved = errno;
    const auto next = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    errno = saved;
    // Raised after dlsym, so that this call's lookup adds nothing to its count.
    ++depth;
    const auto result = next(args...);
    --depth;
    return result;
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    // A forced failure leaves the old block untouched, and the caller still owns p.
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // The error is the return value here, and *out is written on success only.
    if (fails())
        return ENOMEM;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

int socket(int domain, int type, int protocol)
{
    return counted_call<int (*)(int, int, int)>("socket", domain, type, protocol);
}

int setsockopt(int fd, int level, int option, const void *value, socklen_t length)
{
    return counted_call<int (*)(int, int, int, const void *, socklen_t)>("setsockopt", fd, level, option, value,
                                                                         length);
}

#if defined(__i386__)
// With 64-bit time_t on i386, glibc's headers turn setsockopt into this symbol, which the wrapper
// above would miss.
int __setsockopt64(int fd, int level, int option, const void *value, socklen_t length)
{
    return counted_call<int (*)(int, int, int, const void *, socklen_t)>("__setsockopt64", fd, level, option, value,
                                                                         length);
}
#endif

FILE *fopen(const char *file, const char *mode)
{
    return counted_call<FILE *(*)(const char *, const char *)>("fopen", file, mode);
}

// Code built with 64-bit file offsets calls fopen by this name.
FILE *fopen64(const char *file, const char *mode)
{
    return counted_call<FILE *(*)(const char *, const char *)>("fopen64", file, mode);
}
}
