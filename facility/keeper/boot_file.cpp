// SPDX-License-Identifier: GPL-2.0-or-later
// The boot file read as velkorn-restore reads a saved table, within the same size. It is opened
// without blocking, so that a FIFO or a device named by mistake cannot hold the keeper's start (a
// start timeout under the service manager) before it is told apart from a regular file.
#include "boot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "saved_table.hpp"
#include "tool_options.hpp"

namespace dravelune {
namespace {

constexpr std::size_t max_input = 8 << 20;
const char max_input_text[] = "8 MiB";

// 0, EFBIG past max_input, or the errno of a read.
int read_all(int fd, std::string &text)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (text.size() + static_cast<std::size_t>(n) > max_input)
            return EFBIG;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// 0 with the whole text, or the problem told.
int read_text(const std::string &file, const std::string &name, std::string &text, std::string &problem)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        problem = name + ": " + strerror(errno);
        return 1;
    }
    struct stat about {};
    int error = fstat(fd, &about) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(about.st_mode)) {
        (void)close(fd);
        problem = name + ": not a regular file";
        return 1;
    }
    if (error == 0)
        error = read_all(fd, text);
    (void)close(fd);
    if (error == EFBIG)
        problem = name + ": larger than " + max_input_text + ", the most a saved table may be";
    else if (error != 0)
        problem = name + ": " + strerror(error);
    return error == 0 ? 0 : 1;
}

} // namespace

int read_boot_file(const std::string &file, std::vector<entry> &entries, std::string &problem)
{
    const std::string name = shown(file, 256);
    std::string text;
    if (read_text(file, name, text, problem) != 0)
        return 1;
    saved_error error{};
    if (!read_saved_table(text, max_capacity, entries, error)) {
        problem = name + ":" + std::to_string(error.line) + ": " + error.reason;
        return 1;
    }
    return 0;
}

} // namespace dravelune
