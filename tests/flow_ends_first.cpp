// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded before the netfilter facility: the first tracked flow that the facility asks
// the kernel to delete ends just before, deleted here, so that the facility's request finds it gone.
// The file that FLOW_ENDS_FIRST names is made once that has happened.
#include <dlfcn.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using build_call = int (*)(nlmsghdr *, const nf_conntrack *);

bool ended = false;

// Deletes the flow as another program would, through a handle of its own.
void end_flow(const nf_conntrack *ct)
{
    nfct_handle *h = nfct_open(CONNTRACK, 0);
    if (h == nullptr)
        return;
    if (nfct_query(h, NFCT_Q_DESTROY, ct) == 0) {
        const char *mark = getenv("FLOW_ENDS_FIRST");
        const int fd = mark == nullptr ? -1 : open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            (void)close(fd);
    }
    (void)nfct_close(h);
}

} // namespace

extern "C" int nfct_nlmsg_build(nlmsghdr *nlh, const nf_conntrack *ct)
{
    static const auto real = reinterpret_cast<build_call>(dlsym(RTLD_NEXT, "nfct_nlmsg_build"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!ended && (nlh->nlmsg_type & 0xffU) == IPCTNL_MSG_CT_DELETE) {
        ended = true;
        end_flow(ct);
    }
    return real(nlh, ct);
}
