// SPDX-License-Identifier: GPL-2.0-or-later
// velkorn-save: writes the forwarding table as a saved table, to a file whole or not at all, or to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "saved_table.hpp"
#include "tool_store.hpp"
#include "tool_options.hpp"

namespace {

// Reads the forwarding table into memory, formats it as the saved header and one line per entry,
// and writes that text to standard output or to a file. For a file, the text goes to a temporary
// file first, which is renamed over the target only after it is written, synced and closed without
// error. When a step fails, replace_file returns the errno and names the step, and work joins both
// into one message.
const char program[] = "velkorn-save";

void usage(FILE *to)
{
    (void)fprintf(to,
                  "Usage: %s [--emulated] [--] [FILE]\n\n"
                  "Writes the forwarding table, one entry a line, to FILE, or to standard output when\n"
                  "FILE is missing or -. FILE is replaced whole once the table is written, or left as it\n"
                  "was when anything fails; it keeps its mode, and a new one is made 0644.\n\n"
                  "  --emulated  the emulated facility's table in DRAVELUNE_STATE, not netfilter's\n"
                  "  --          ends the options: the next word is a file name, even - or -h\n"
                  "  -h, --help  show this text\n"
                  "  --version   show the version\n",
                  program);
}

int fail(const std::string &message)
{
    return failure(program, message);
}

bool write_whole(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than it was given, so each call continues from done.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The directory part of a path, "." when it has none.
std::string directory_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash at index 0 is the root directory itself, for which substr would give an empty
    // string: "/a" gives "/", and "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes text to a temporary file beside path, synced, with the mode (and, as root, the owner) of the
// file it replaces, and renames it over path: 0, or errno with path untouched and no file left.
int replace_file(const std::string &path, const std::string &text, std::string &step)
{
    struct stat old {};
    const bool exists = stat(path.c_str(), &old) == 0;
    // ENOENT only means that the file will be new; any other error stops here, before a temporary
    // file exists.
    if (!exists && errno != ENOENT) {
        step = "cannot look at it";
        return errno;
    }
    // The rename would put a regular file in the place of a device or a FIFO, so those are
    // refused.
    if (exists && !S_ISREG(old.st_mode)) {
        step = "cannot replace it";
        return EINVAL;
    }
    const std::string dir = directory_of(path);
    // The temporary file shares the target's directory because rename cannot move a file across
    // file systems.
    std::string temporary = dir + "/.velkorn-save.XXXXXX";
    // mkostemp writes the name it chose over the X's, so it needs a writable copy that ends in
    // NUL.
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        step = "cannot make a temporary file in " + shown(dir, 256);
        return errno;
    }
    temporary = pattern.data();
    int error = 0;
    // The mask keeps the permission, set-ID and sticky bits and drops the file type. fchmod
    // ignores the umask, so a new file gets exactly 0644.
    const mode_t mode = exists ? old.st_mode & 07777 : 0644;
    // The owner is set before the mode, since a change of owner can clear the set-ID bits that
    // fchmod then puts back.
    if (exists && geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) {
        error = errno;
        step = "cannot keep its owner";
    } else if (fchmod(fd, mode) != 0) {
        error = errno;
        step = "cannot keep its mode";
    } else if (!write_whole(fd, text)) {
        error = errno;
        step = "cannot write it";
    } else if (fsync(fd) != 0) {
        error = errno;
        step = "cannot sync it";
    }
    // The descriptor is closed after a failure too, but an earlier error keeps its own code and
    // step.
    if (close(fd) != 0 && error == 0) {
        error = errno;
        step = "cannot write it";
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        step = "cannot rename the new file over it";
    }
    if (error != 0) {
        (void)unlink(temporary.c_str());
        return error;
    }
    // The rename itself lasts once the directory is synced.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so an error from this sync does not undo the save.
    // A directory that cannot be opened for reading is passed over without an error.
    if (dir_fd >= 0) {
        if (fsync(dir_fd) != 0)
            error = errno;
        (void)close(dir_fd);
    }
    // Set on success as well; work looks at step only when the result is not 0.
    step = "saved, but its directory cannot be synced";
    return error;
}

int work(int argc, char **argv)
{
    tool_options options{};
    std::string reason;
    const tool_request request = read_tool_options(argc, argv, options, reason);
    if (const int status = answer_request(request, program, VELKORN_VERSION, usage, reason); status >= 0)
        return status;

    // The table is read whole before anything is written anywhere.
    std::string error;
    tool_store store{};
    if (!open_store(options.emulated, store, error))
        return fail(error);
    if (options.emulated)
        (void)fprintf(stderr, "%s: %s\n", program, emulated_notice().c_str());
    int result = store.ops->access();
    std::vector<dravelune::entry> entries;
    if (result == 0)
        result = dravelune::entries_of(*store.ops, entries);
    if (result != 0)
        return fail(std::string("cannot read the table: ") + strerror(result));

    std::string text = saved_header;
    for (const dravelune::entry &e : entries)
        text += format_saved_entry(e);
    if (options.standard) {
        const bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
        // fclose flushes what stdio still buffers, so a full disk may show up only here. It stands
        // first in the condition so that it runs even after a short fwrite.
        if (fclose(stdout) != 0 || !written)
            return fail(std::string("cannot write standard output: ") + strerror(errno));
        return 0;
    }
    std::string step;
    if (const int e = replace_file(options.file, text, step))
        return fail(shown(options.file, 256) + ": " + step + ": " + strerror(e));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return run_without_abort(program, work, argc, argv);
}
