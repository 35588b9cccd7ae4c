// SPDX-License-Identifier: GPL-2.0-or-later
// Test aid: a process that owns the netfilter table as the keeper does, driven by one command a line
// on standard input, each answered by one line ("ok", or the errno's text) on standard output.
//   own PERSIST          owns the table it lays (PERSIST 0 or 1) and takes the one that is there;
//                        each notice comes first, on a line of its own beginning "notice: "
//   add tcp|udp LOCAL REMOTE, del tcp|udp LOCAL, clear
//   list                 the listing, then the answer
//   fd                   the netlink socket's descriptor, as the answer
//   adopt FD             takes that descriptor as the process's netlink socket
//   drop                 deletes the table
//   reexec               runs this program anew in the process, handing it the netlink socket,
//                        which it adopts before its first command and answers for
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "netfilter.hpp"
#include "store.hpp"

namespace {

bool endpoint(const std::string &text, std::uint32_t &address, std::uint16_t &port)
{
    unsigned a = 0, b = 0, c = 0, d = 0, p = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &p, &end) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || p > 65535)
        return false;
    address = a << 24U | b << 16U | c << 8U | d;
    port = static_cast<std::uint16_t>(p);
    return true;
}

int run(const std::vector<std::string> &words)
{
    using namespace dravelune;
    const std::string &command = words[0];
    if (command == "own" && words.size() == 2) {
        nft_set_owned(true, words[1] == "1");
        std::string notice;
        const int error = nft_take_table(notice);
        for (std::size_t at = 0; at < notice.size();) {
            const std::size_t end = notice.find('\n', at);
            std::cout << "notice: " << notice.substr(at, end - at) << '\n';
            at = end == std::string::npos ? notice.size() : end + 1;
        }
        return error;
    }
    if ((command == "add" && words.size() == 4) || (command == "del" && words.size() == 3)) {
        change c{command == "add" ? opt_add : opt_delete, entry{words[1] == "udp" ? 17 : 6, 0, 0, 0, 0}};
        if (!endpoint(words[2], c.e.local_addr, c.e.local_port) ||
            (words.size() == 4 && !endpoint(words[3], c.e.remote_addr, c.e.remote_port)))
            return EINVAL;
        return store_change(c, max_capacity);
    }
    if (command == "clear")
        return store_change(change{opt_clear, entry{}}, max_capacity);
    if (command == "list") {
        std::string text;
        const int error = store_listing(text);
        std::cout << text;
        return error;
    }
    if (command == "fd") {
        std::cout << nft_netlink_fd() << '\n';
        return 0;
    }
    if (command == "adopt" && words.size() == 2)
        return nft_adopt_netlink_fd(std::stoi(words[1]));
    if (command == "drop")
        return nft_drop_table();
    if (command == "reexec") {
        const int fd = nft_netlink_fd();
        if (fd < 0 || fcntl(fd, F_SETFD, 0) != 0)
            return errno;
        std::cout.flush();
        const std::string number = std::to_string(fd);
        // The program's own path, which a wrapper such as valgrind answers for its client.
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
            return errno;
        execl(self, "nft_owner", number.c_str(), static_cast<char *>(nullptr));
        return errno;
    }
    return EINVAL;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2) {
        const int error = dravelune::nft_adopt_netlink_fd(atoi(argv[1]));
        std::cout << (error == 0 ? "ok" : strerror(error)) << std::endl;
    }
    std::string text;
    while (std::getline(std::cin, text)) {
        std::vector<std::string> words;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            if (end > at)
                words.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        if (words.empty())
            continue;
        const int error = run(words);
        std::cout << (error == 0 ? "ok" : strerror(error)) << std::endl;
    }
    return 0;
}
