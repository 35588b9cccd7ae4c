// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a command and acts on it at its Nth sendmsg(), which a seccomp filter that exec keeps stops
// until a watcher process has let it go: "term" sends SIGTERM right after letting it go, so that the
// call is carried out and the signal is pending when it returns, whatever the timing; "inheritable
// FILE" writes to FILE, before letting it go, each descriptor above 2 that the command holds without
// close-on-exec.
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "seccomp_arch.hpp"

namespace {

// The watcher gives up when the command runs longer than this.
constexpr int watch_seconds = 120;

int install_filter()
{
    const auto notify = static_cast<std::uint32_t>(SECCOMP_RET_USER_NOTIF);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, notify),
#if defined(__i386__)
        // i386's C library sends through socketcall.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketcall, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_SENDMSG, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, notify),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    // The listener is close-on-exec: only the watcher keeps it.
    return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// What the watcher does at the nth sendmsg.
struct action {
    bool term = false;
    std::string inheritable; // the file to write the inheritable descriptors to, when set
};

// The descriptors above 2 of a process that an exec would leave open, one a line.
std::string inheritable_descriptors(pid_t pid)
{
    std::string found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo/";
    for (int fd = 3; fd < 1024; ++fd) {
        std::ifstream info(fds + std::to_string(fd));
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        // The flags are octal; O_CLOEXEC is 02000000.
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & 02000000U) == 0)
            found += std::to_string(fd) + "\n";
    }
    return found;
}

// Lets every sendmsg of the command go ahead and acts at the nth, until the command has ended.
[[noreturn]] void watch(int listener, pid_t command, unsigned long nth, const action &what)
{
    // The command's output ends when the command does, not when its watcher does.
    for (int fd = 0; fd <= 2; ++fd)
        close(fd);
    unsigned long seen = 0;
    const std::time_t end = std::time(nullptr) + watch_seconds;
    while (getppid() == command && std::time(nullptr) < end) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || (p.revents & POLLIN) == 0)
            continue;
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
            continue;
        const bool at = ++seen == nth;
        if (at && !what.inheritable.empty())
            std::ofstream(what.inheritable) << inheritable_descriptors(command);
        seccomp_notif_resp response{};
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0)
            continue;
        if (at && what.term)
            (void)kill(command, SIGTERM);
    }
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    char *rest = nullptr;
    const unsigned long nth = argc > 3 ? strtoul(argv[1], &rest, 10) : 0;
    action what;
    int command_at = 3;
    if (argc > 3 && strcmp(argv[2], "term") == 0) {
        what.term = true;
    } else if (argc > 4 && strcmp(argv[2], "inheritable") == 0) {
        what.inheritable = argv[3];
        command_at = 4;
    }
    if (nth == 0 || *rest != '\0' || (!what.term && what.inheritable.empty())) {
        (void)fprintf(stderr, "usage: at_sendmsg N term|inheritable FILE COMMAND [ARGUMENT]...\n"
                              "  runs COMMAND; as its Nth sendmsg() goes ahead, sends it SIGTERM, or writes to\n"
                              "  FILE the descriptors above 2 that it holds without close-on-exec\n");
        return 2;
    }
    const int listener = install_filter();
    if (listener < 0) {
        perror("at_sendmsg: seccomp");
        return 127;
    }
    const pid_t command = getpid();
    const pid_t watcher = fork();
    if (watcher < 0) {
        perror("at_sendmsg: fork");
        return 127;
    }
    if (watcher == 0)
        watch(listener, command, nth, what);
    execvp(argv[command_at], argv + command_at);
    perror("at_sendmsg: exec");
    return 127;
}
