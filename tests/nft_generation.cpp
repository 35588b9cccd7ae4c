// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: prints the generation of the ruleset of the caller's network namespace, which every
// committed transaction moves on.
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int on_generation(const nlmsghdr *answer, void *data)
{
    nftnl_gen *g = nftnl_gen_alloc();
    if (g == nullptr || nftnl_gen_nlmsg_parse(answer, g) < 0) {
        nftnl_gen_free(g);
        return MNL_CB_ERROR;
    }
    *static_cast<std::uint32_t *>(data) = nftnl_gen_get_u32(g, NFTNL_GEN_ID);
    nftnl_gen_free(g);
    return MNL_CB_OK;
}

} // namespace

int main()
{
    mnl_socket *s = mnl_socket_open(NETLINK_NETFILTER);
    if (s == nullptr || mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
        perror("nft_generation: socket");
        return 1;
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const std::uint32_t sequence = 1;
    nlmsghdr *request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETGEN, NFPROTO_UNSPEC, NLM_F_ACK, sequence);
    std::uint32_t generation = 0;
    int run = -1;
    if (mnl_socket_sendto(s, request, request->nlmsg_len) >= 0) {
        const ssize_t got = mnl_socket_recvfrom(s, buffer.data(), buffer.size());
        if (got > 0)
            run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, mnl_socket_get_portid(s),
                             on_generation, &generation);
    }
    mnl_socket_close(s);
    if (run < 0) {
        perror("nft_generation");
        return 1;
    }
    printf("%u\n", generation);
    return 0;
}
