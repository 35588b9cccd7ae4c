// SPDX-License-Identifier: GPL-2.0-or-later
// A peer's credentials from the kernel, and its capability over our network namespace from its
// /proc entries, read while a pidfd proves that the process is still the one that connected.
#include "peer.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dravelune {
namespace {

// SO_PEERPIDFD, Linux 6.5, which the C library's headers may not name yet.
constexpr int peer_pidfd_option = 77;

// User namespaces nest at most 32 deep.
constexpr int max_depth = 33;

struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int f) : fd(f) {}
    descriptor(const descriptor &) = delete;
    descriptor(descriptor &&) = delete;
    descriptor &operator=(const descriptor &) = delete;
    descriptor &operator=(descriptor &&) = delete;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    void reset(int f)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

bool same_namespace(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct status {
    unsigned long long effective = 0;
    uid_t euid = 0;
};

bool read_status(pid_t pid, status &s)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    bool caps = false;
    bool uids = false;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        char *end = nullptr;
        if (strncmp(line, "CapEff:", 7) == 0) {
            s.effective = strtoull(line + 7, &end, 16);
            caps = end != line + 7;
        } else if (strncmp(line, "Uid:", 4) == 0) {
            (void)strtoul(line + 4, &end, 10); // the real user id, then the effective one
            const char *effective = end;
            s.euid = static_cast<uid_t>(strtoul(effective, &end, 10));
            uids = end != effective;
        }
    }
    (void)fclose(file);
    return caps && uids;
}

// A pidfd turns readable when its process ends.
bool still_alive(const peer &p)
{
    pollfd ended{p.pidfd, POLLIN, 0};
    return p.pidfd < 0 || poll(&ended, 1, 0) == 0;
}

// The walk of the kernel's cap_capable, from the namespace's owner up to the peer's user namespace.
bool capable(int target, int theirs, const status &s)
{
    descriptor at(dup(target));
    for (int depth = 0; at.fd >= 0 && depth < max_depth; ++depth) {
        if (same_namespace(at.fd, theirs))
            return (s.effective >> CAP_NET_ADMIN & 1U) != 0;
        const int parent = ioctl(at.fd, NS_GET_PARENT);
        if (parent < 0)
            return false;
        descriptor up(parent);
        uid_t owner = 0;
        if (same_namespace(up.fd, theirs) && ioctl(at.fd, NS_GET_OWNER_UID, &owner) == 0 && owner == s.euid)
            return true;
        at.reset(up.fd);
        up.fd = -1;
    }
    return false;
}

} // namespace

bool identify_peer(int fd, peer &p)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0)
        return false;
    p.pid = cred.pid;
    p.uid = cred.uid;
    int pidfd = -1;
    size = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, peer_pidfd_option, &pidfd, &size) != 0)
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
    p.pidfd = pidfd;
    return true;
}

void forget_peer(peer &p)
{
    if (p.pidfd >= 0)
        close(p.pidfd);
    p.pidfd = -1;
}

bool administers_our_network(const peer &p)
{
    const descriptor network(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    const descriptor owner(network.fd < 0 ? -1 : ioctl(network.fd, NS_GET_USERNS));
    const std::string path = "/proc/" + std::to_string(p.pid) + "/ns/user";
    const descriptor theirs(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    status s;
    if (owner.fd < 0 || theirs.fd < 0 || !read_status(p.pid, s) || !still_alive(p))
        return false;
    return capable(owner.fd, theirs.fd, s);
}

} // namespace dravelune
