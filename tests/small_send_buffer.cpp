// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded, makes every socket's send buffer as small as a process without CAP_NET_ADMIN over the
// host gets where net.core.wmem_max is SMALL_SEND_BUFFER bytes: SO_SNDBUFFORCE is refused, and
// SO_SNDBUF asks the real setsockopt for at most that much.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace {

using setsockopt_call = int (*)(int, int, int, const void *, socklen_t);

setsockopt_call real_setsockopt()
{
    static const auto real = reinterpret_cast<setsockopt_call>(dlsym(RTLD_NEXT, "setsockopt"));
    return real;
}

int cap()
{
    const char *text = getenv("SMALL_SEND_BUFFER");
    return text == nullptr ? 212992 : atoi(text);
}

} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    const setsockopt_call real = real_setsockopt();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (level == SOL_SOCKET && name == SO_SNDBUFFORCE) {
        errno = EPERM;
        return -1;
    }
    if (level == SOL_SOCKET && name == SO_SNDBUF && value != nullptr && len == sizeof(int)) {
        int size = *static_cast<const int *>(value);
        if (size > cap())
            size = cap();
        return real(fd, level, name, &size, sizeof size);
    }
    return real(fd, level, name, value, len);
}
