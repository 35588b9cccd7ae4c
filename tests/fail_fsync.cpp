// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a command whose fsync calls all fail with EIO, through a seccomp filter that exec keeps.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

#if defined(__x86_64__)
constexpr unsigned own_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned own_arch = AUDIT_ARCH_I386;
#else
#error "fail_fsync knows the system call numbers of x86_64 and i386 only"
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)fprintf(stderr, "usage: fail_fsync COMMAND [ARGUMENT]...\n");
        return 2;
    }
    // A process of another architecture numbers its calls otherwise: its calls are all let through.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("fail_fsync: seccomp");
        return 127;
    }
    execvp(argv[1], argv + 1);
    perror("fail_fsync: exec");
    return 127;
}
