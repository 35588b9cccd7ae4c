// SPDX-License-Identifier: GPL-2.0-or-later
// The audit architecture a seccomp filter of the test aids checks before it reads a call's number.
#pragma once

#include <linux/audit.h>

#if defined(__x86_64__)
constexpr unsigned own_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned own_arch = AUDIT_ARCH_I386;
#else
#error "the seccomp test aids know the system call numbers of x86_64 and i386 only"
#endif
