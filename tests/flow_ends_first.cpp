// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid, preloaded before the netfilter facility: the first tracked flow that the facility drops
// ends just before, so that its drop finds the flow gone. The file that FLOW_ENDS_FIRST names is
// made once that has happened.
#include <dlfcn.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using query_call = int (*)(nfct_handle *, nf_conntrack_query, const void *);

bool ended = false;

void tell_ended()
{
    const char *mark = getenv("FLOW_ENDS_FIRST");
    const int fd = mark == nullptr ? -1 : open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        (void)close(fd);
}

} // namespace

extern "C" int nfct_query(nfct_handle *h, const nf_conntrack_query query, const void *data)
{
    static const auto real = reinterpret_cast<query_call>(dlsym(RTLD_NEXT, "nfct_query"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (query == NFCT_Q_DESTROY && !ended) {
        ended = true;
        if (real(h, query, data) == 0)
            tell_ended();
    }
    return real(h, query, data);
}
