// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into velkornd, kills it (SIGKILL) at its Nth answer (DIE_AT_ANSWER=N), before a byte of
// it is sent: a keeper that went away after it carried out the request and before it answered.
// Answers are what it sends on unix stream sockets.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using send_fn = ssize_t (*)(int, const void *, size_t, int);

long die_at = 0;
long answers = 0;

__attribute__((constructor)) void load()
{
    if (const char *n = getenv("DIE_AT_ANSWER"))
        die_at = strtol(n, nullptr, 10);
}

bool unix_stream(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int type = 0;
    socklen_t type_size = sizeof type;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0 && address.ss_family == AF_UNIX &&
           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *data, size_t size, int flags)
{
    static const auto next = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    if (die_at > 0 && unix_stream(fd) && ++answers == die_at)
        raise(SIGKILL);
    return next(fd, data, size, flags);
}
