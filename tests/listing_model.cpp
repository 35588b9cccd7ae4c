// SPDX-License-Identifier: GPL-2.0-or-later
// The line-by-line listing copy and the scripted table and output streams the listing tests compare on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "listing_model.hpp"

namespace {

struct table_cookie {
    const listing_input *input;
    std::size_t offset;
    std::vector<bool> fired;
};

ssize_t table_read(void *cookie, char *buffer, std::size_t size)
{
    auto *t = static_cast<table_cookie *>(cookie);
    const auto &faults = t->input->faults;
    std::size_t end = t->input->data.size();
    for (std::size_t i = 0; i < faults.size(); ++i) {
        if (t->fired[i] || faults[i].at < t->offset)
            continue;
        if (faults[i].at == t->offset) {
            t->fired[i] = true;
            errno = faults[i].error;
            return -1;
        }
        end = std::min(end, faults[i].at);
    }
    std::size_t n = std::min(size, end - t->offset);
    if (t->input->chunk != 0)
        n = std::min(n, t->input->chunk);
    memcpy(buffer, t->input->data.data() + t->offset, n);
    t->offset += n;
    return static_cast<ssize_t>(n);
}

struct sink_cookie {
    std::string text;
    std::size_t capacity;
};

// Takes what room is left; a write it cannot take whole fails with ENOSPC,
// as the retry of a descriptor's stream does. A cookie stream makes no
// retry, so a short count alone would leave errno as it was.
ssize_t sink_write(void *cookie, const char *buffer, std::size_t size)
{
    auto *s = static_cast<sink_cookie *>(cookie);
    const std::size_t room = s->capacity - std::min(s->capacity, s->text.size());
    const std::size_t n = std::min(room, size);
    s->text.append(buffer, n);
    if (n < size) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

} // namespace

bool operator==(const listing_outcome &a, const listing_outcome &b)
{
    return a.result == b.result && a.out == b.out && a.err == b.err;
}

int line_by_line_copy(FILE *table, FILE *out)
{
    int result = 0;
    char line[256];
    while (fgets(line, sizeof line, table) != nullptr) {
        if (fputs(line, out) == EOF || putc('\n', out) == EOF) {
            perror("velkorn: write failed");
            result = -1;
            break;
        }
    }
    if (result == 0 && ferror(table)) {
        perror("velkorn: read failed");
        result = -1;
    }
    if (result == 0 && fflush(out) == EOF) {
        perror("velkorn: write failed");
        result = -1;
    }
    return result;
}

listing_outcome run_copy(int (*copy)(FILE *, FILE *), const listing_input &input, std::size_t capacity)
{
    table_cookie table_state{&input, 0, std::vector<bool>(input.faults.size(), false)};
    sink_cookie sink_state{{}, capacity};
    FILE *table = fopencookie(&table_state, "r", {table_read, nullptr, nullptr, nullptr});
    FILE *out = fopencookie(&sink_state, "w", {nullptr, sink_write, nullptr, nullptr});
    char err_name[] = "/tmp/velkorn-listing-err-XXXXXX";
    const int err_fd = mkstemp(err_name);
    if (table == nullptr || out == nullptr || err_fd == -1)
        throw std::runtime_error("cannot set up the listing streams");
    unlink(err_name);
    const int saved_err = dup(2);
    dup2(err_fd, 2);
    const int result = copy(table, out);
    dup2(saved_err, 2);
    close(saved_err);
    // Closing writes what is still buffered, as the tool's exit does.
    fclose(out);
    fclose(table);
    listing_outcome outcome{result, sink_state.text, read_all(err_fd)};
    close(err_fd);
    return outcome;
}
