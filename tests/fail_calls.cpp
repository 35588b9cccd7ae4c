// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a command whose chosen system calls fail, through a seccomp filter that exec keeps.
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seccomp_arch.hpp"

namespace {

// A value of one of a call's arguments that the call must have to fail.
struct argument_check {
    int index;
    std::vector<std::uint32_t> values; // any of them
};

// A call that fails with error when its arguments pass every check.
struct failed_call {
    const char *name;
    int number;
    int error;
    std::vector<argument_check> checks;
};

const std::vector<std::uint32_t> buffer_sizes = {SO_SNDBUF, SO_RCVBUF, SO_SNDBUFFORCE, SO_RCVBUFFORCE};

const failed_call known[] = {
    {"fsync", __NR_fsync, EIO, {}},
    {"socket-buffers", __NR_setsockopt, EPERM, {{1, {SOL_SOCKET}}, {2, buffer_sizes}}},
    // As a signal whose handler does not restart calls would.
    {"sendmsg-interrupted", __NR_sendmsg, EINTR, {}},
    {"recvmsg-interrupted", __NR_recvmsg, EINTR, {}},
#if defined(__i386__)
    // i386's C library calls setsockopt through socketcall, whose arguments lie in memory that a
    // filter cannot read: there every setsockopt fails.
    {"socket-buffers", __NR_socketcall, EPERM, {{0, {SYS_SETSOCKOPT}}}},
    {"sendmsg-interrupted", __NR_socketcall, EINTR, {{0, {SYS_SENDMSG}}}},
    {"recvmsg-interrupted", __NR_socketcall, EINTR, {{0, {SYS_RECVMSG}}}},
#endif
};

// The low word of an argument: the kernel reads int arguments from it alone.
std::uint32_t argument_at(int index)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(index));
}

sock_filter jump_if(std::uint32_t value, std::size_t to_match, std::size_t to_other)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<unsigned char>(to_match),
                    static_cast<unsigned char>(to_other));
}

// The instructions that fail this call and fall through to what follows for any other: a load
// and its comparisons for the number and each argument, then the return.
void add_rule(std::vector<sock_filter> &program, const failed_call &call)
{
    std::size_t length = 3;
    for (const argument_check &check : call.checks)
        length += 1 + check.values.size();
    const std::size_t past = program.size() + length;
    const auto jump_past = [&] { return past - program.size() - 1; };
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(jump_if(static_cast<std::uint32_t>(call.number), 0, jump_past()));
    for (const argument_check &check : call.checks) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_at(check.index)));
        for (std::size_t i = 0; i < check.values.size(); ++i) {
            const std::size_t left = check.values.size() - 1 - i;
            program.push_back(jump_if(check.values[i], left, left == 0 ? jump_past() : 0));
        }
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(call.error)));
}

// The rules named in a comma-separated list; false when a name is unknown.
bool add_rules(std::vector<sock_filter> &program, const std::string &names)
{
    std::size_t start = 0;
    while (start <= names.size()) {
        const std::size_t end = names.find(',', start) == std::string::npos ? names.size() : names.find(',', start);
        const std::string name = names.substr(start, end - start);
        bool found = false;
        for (const failed_call &call : known) {
            if (name == call.name) {
                add_rule(program, call);
                found = true;
            }
        }
        if (!found)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A process of another architecture numbers its calls otherwise: its calls are all let through.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (argc < 3 || !add_rules(program, argv[1])) {
        (void)fprintf(stderr, "usage: fail_calls fsync|socket-buffers|sendmsg-interrupted|recvmsg-interrupted[,...] "
                              "COMMAND [ARGUMENT]...\n"
                              "  fsync                fsync fails with EIO\n"
                              "  socket-buffers       setting a socket's buffer sizes fails with EPERM (on i386 any\n"
                              "                       setsockopt)\n"
                              "  sendmsg-interrupted  sendmsg fails with EINTR\n"
                              "  recvmsg-interrupted  recvmsg fails with EINTR\n");
        return 2;
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        perror("fail_calls: seccomp");
        return 127;
    }
    execvp(argv[2], argv + 2);
    perror("fail_calls: exec");
    return 127;
}
