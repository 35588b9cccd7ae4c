// SPDX-License-Identifier: GPL-2.0-or-later
// The state directory's files: no link followed, no special file waited on, no file-size signal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "state_dir.hpp"

namespace dravelune {
namespace {

// Far above the largest table, 16384 lines of at most 52 bytes.
constexpr std::size_t max_file_size = std::size_t{4} << 20;

const char temporary_mark[] = ".new.";
constexpr std::size_t suffix_digits = 16;

// The files that replace_state_file is given: the table, and the counts of the Nth-time faults.
const char *const replaced_files[] = {"table", "counters"};

// Opens a regular file without following a link in its last component and without waiting on a
// FIFO or a device; -1 with errno EIO for any file that is not regular.
int open_regular(int dir, const char *name, int flags, mode_t mode)
{
    const int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd == -1)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EIO;
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A write past RLIMIT_FSIZE would raise SIGXFSZ and end the program, so it is refused beforehand.
bool fits_size_limit(int fd, std::size_t size)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    const off_t end = lseek(fd, 0, SEEK_END);
    return end != -1 && static_cast<rlim_t>(end) + size <= limit.rlim_cur;
}

bool write_all(int fd, const std::string &text)
{
    if (!fits_size_limit(fd, text.size()))
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == -1 && errno != EINTR)
            return false;
    }
    return true;
}

// Makes an exclusive temporary file of a unique name beside the file it will replace.
int make_temporary(int dir, const char *name, std::string &temporary)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        static_assert(2 * sizeof random == suffix_digits, "one pair of hex digits a random byte");
        char suffix[2 * sizeof random + 1];
        for (std::size_t i = 0; i < sizeof random; ++i)
            (void)snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        temporary = std::string(name) + temporary_mark + suffix;
        const int fd = open_regular(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd != -1 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A name of exactly the temporary pattern of a file this directory replaces.
bool is_temporary_name(const char *name)
{
    for (const char *base : replaced_files) {
        const std::size_t base_size = strlen(base);
        const std::size_t mark_size = sizeof temporary_mark - 1;
        if (strncmp(name, base, base_size) != 0 || strncmp(name + base_size, temporary_mark, mark_size) != 0)
            continue;
        const char *suffix = name + base_size + mark_size;
        std::size_t digits = 0;
        while (digits < suffix_digits && is_lower_hex(suffix[digits]))
            ++digits;
        if (digits == suffix_digits && suffix[digits] == '\0')
            return true;
    }
    return false;
}

// Only runs that hold the lock write temporary files, so under it every one is a leftover. The
// directory is the user's to name and may hold files of theirs: only regular files of the
// temporary pattern, owned by the caller, are removed.
void remove_leftovers(int dir)
{
    const int copy = dup(dir);
    DIR *listing = copy == -1 ? nullptr : fdopendir(copy);
    if (listing == nullptr) {
        if (copy != -1)
            close(copy);
        return;
    }
    while (const dirent *d = readdir(listing)) {
        struct stat st {};
        if (is_temporary_name(d->d_name) && fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid())
            (void)unlinkat(dir, d->d_name, 0);
    }
    closedir(listing);
}

} // namespace

int open_state(const std::string &path, int &dir)
{
    (void)mkdir(path.c_str(), 0700);
    dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1)
        return EACCES;
    struct stat st {};
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(dir);
        dir = -1;
        return EACCES;
    }
    return 0;
}

int lock_state(int dir, int &lock)
{
    lock = open_regular(dir, "lock", O_RDWR | O_CREAT, 0600);
    if (lock == -1)
        return EIO;
    while (flock(lock, LOCK_EX) == -1) {
        if (errno != EINTR) {
            close(lock);
            lock = -1;
            return EIO;
        }
    }
    remove_leftovers(dir);
    return 0;
}

int read_state_file(int dir, const char *name, std::string &data)
{
    data.clear();
    const int fd = open_regular(dir, name, O_RDONLY, 0);
    if (fd == -1)
        return errno == ENOENT ? ENOENT : EIO;
    struct stat st {};
    // Room for the file and one more line, so that an add appends without copying the table again.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= max_file_size)
        data.reserve(static_cast<std::size_t>(st.st_size) + 64);
    char buffer[65536];
    int result = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result = EIO;
            break;
        }
        if (data.size() > max_file_size) {
            result = EIO;
            break;
        }
    }
    close(fd);
    return result;
}

int replace_state_file(int dir, const char *name, const std::string &data)
{
    std::string temporary;
    const int fd = make_temporary(dir, name, temporary);
    if (fd == -1)
        return EIO;
    bool ok = write_all(fd, data);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, temporary.c_str(), dir, name) == 0;
    if (!ok) {
        (void)unlinkat(dir, temporary.c_str(), 0);
        return EIO;
    }
    (void)fsync(dir);
    return 0;
}

bool append_to_file(const std::string &path, const std::string &text)
{
    const int fd = open_regular(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd == -1)
        return false;
    const bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

} // namespace dravelune
