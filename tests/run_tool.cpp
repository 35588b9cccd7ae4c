// SPDX-License-Identifier: GPL-2.0-or-later
// Spawns the built velkorn binary with pipes on its standard output and error.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "run_tool.hpp"

namespace {

// Runs a program as a child process with an argument list and environment built here, and gathers
// its two output streams and its exit status. The command line is put together apart from the run,
// so that its size can be worked out without starting anything. A run then swaps private files for
// readable copies when another user is asked for, forks, learns through a close-on-exec pipe
// whether the exec worked, reads both streams to their end and only then reaps the child. Beside
// this stand small helpers for shell commands, output lines and the caller's privileges.
std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Reads whichever pipe has data, so a child that fills one pipe while the other is silent cannot
// stall. It closes both descriptors at their end, so the caller must not close them again.
void drain(int out_fd, int err_fd, std::string &out, std::string &err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a hangup may be reported alone, and the read
            // that returns 0 is what closes the slot.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the finished stream no longer wakes the
                // loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

namespace fs = std::filesystem;

// Whether a user who is neither the file's owner nor in its group may read it (and run it, when it
// is a program): every directory on its way searchable by others, the file readable by them.
bool others_can_read(const fs::path &file)
{
    std::error_code error;
    // Symbolic links are resolved first, so the walk upwards tests the directories that really
    // lead to the file.
    const fs::path path = fs::canonical(file, error);
    if (error)
        return false;
    struct stat st {};
    // The execute bit for others matters only when the owner has one: 0644 and 0755 pass, 0744 and
    // 0640 do not.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0 ||
        ((st.st_mode & S_IXUSR) != 0 && (st.st_mode & S_IXOTH) == 0))
        return false;
    for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (dir == dir.root_path())
            return true;
    }
}

// A run as another user reads nothing that only the caller may reach, such as a build tree or a
// source tree in a private directory: the program and the files that the wrapper's words name are
// copied to a directory that every user can read, each keeping its name.
struct shared_files {
    fs::path dir;
    // Numbers a subdirectory for each copy, so two files of one name from different directories do
    // not collide.
    int count = 0;

    shared_files()
    {
        char name[] = "/tmp/velkorn-shared-XXXXXX";
        // mkdtemp makes the directory with mode 0700, which would shut out the other user.
        if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0)
            throw std::runtime_error("cannot make a directory for shared files");
        dir = name;
    }
    // A copy of this object would remove the same directory a second time, while the other still
    // relies on it.
    shared_files(const shared_files &) = delete;
    shared_files &operator=(const shared_files &) = delete;
    ~shared_files()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The file itself where others can read it already, else a copy that they can.
    std::string share(const std::string &file)
    {
        if (others_can_read(file))
            return file;
        const fs::path place = dir / std::to_string(count++);
        fs::create_directory(place);
        // Set explicitly because the umask may have narrowed the mode given at creation.
        fs::permissions(place, fs::perms(0755));
        const fs::path copy = place / fs::path(file).filename();
        fs::copy_file(file, copy);
        const bool program = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(copy, fs::perms(program ? 0755 : 0644));
        return copy.string();
    }
};

bool names_a_file(const std::string &word)
{
    std::error_code error;
    // Only absolute paths count, so a bare command name such as valgrind is left for the PATH
    // search.
    return !word.empty() && word[0] == '/' && fs::is_regular_file(word, error);
}

// A word that names a file, alone or as the value of an option (--suppressions=FILE).
std::string shared_word(shared_files &shared, const std::string &word)
{
    if (names_a_file(word))
        return shared.share(word);
    const std::size_t equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos && names_a_file(word.substr(equals + 1)))
        return word.substr(0, equals + 1) + shared.share(word.substr(equals + 1));
    return word;
}

} // namespace

std::string tool_path()
{
    return VELKORN_BINARY;
}

std::string preload_list(const std::string &library)
{
    const char *first = getenv("VELKORN_TEST_PRELOAD_FIRST");
    return first == nullptr || *first == '\0' ? library : std::string(first) + ":" + library;
}

bool tool_is_wrapped()
{
    return !split_words(getenv("VELKORN_TEST_WRAPPER")).empty();
}

namespace {

// The prefix, the wrapper, the binary and its arguments, as they are executed.
std::vector<std::string> command_line(const std::vector<std::string> &args, const run_options &options)
{
    const std::string binary = options.program.empty() ? tool_path() : options.program;
    std::vector<std::string> argv =
        options.wrapper.empty() ? split_words(getenv("VELKORN_TEST_WRAPPER")) : options.wrapper;
    argv.insert(argv.begin(), options.prefix.begin(), options.prefix.end());
    // With words in front, the tool's word is what they execute, so it must be the real path and
    // argv0 is ignored. Either branch adds exactly one word, on which run_tool's index of the tool
    // depends.
    if (!argv.empty())
        argv.push_back(binary);
    else
        argv.push_back(options.argv0.empty() ? binary : options.argv0);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

std::size_t command_line_size(const std::vector<std::string> &args, const run_options &options)
{
    std::size_t size = 0;
    for (const std::string &word : command_line(args, options))
        size += word.size() + 1;
    return size;
}

run_result run_tool(const std::vector<std::string> &args, const run_options &options)
{
    std::string binary = options.program.empty() ? tool_path() : options.program;
    std::vector<std::string> argv = command_line(args, options);
    // Counted from the end: one prefix word, two wrapper words, the binary and three arguments
    // make 7 words, and 7 - 3 - 1 = 3 is the binary's place.
    const std::size_t tool_at = argv.size() - args.size() - 1;
    const bool wrapped = tool_at > 0;
    // Lives until the function returns, after the child is reaped, so the copies exist as long as
    // it runs.
    const std::unique_ptr<shared_files> shared = options.user.empty() ? nullptr : std::make_unique<shared_files>();
    if (shared) {
        for (std::size_t i = 0; i < tool_at; ++i)
            argv[i] = shared_word(*shared, argv[i]);
        binary = shared->share(binary);
        // An unwrapped run with argv0 set keeps the typed name in the list; binary alone then says
        // what is executed.
        if (wrapped || options.argv0.empty())
            argv[tool_at] = binary;
    }

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const auto &entry : options.env) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0)
            env.push_back("LD_PRELOAD=" + preload_list(entry.substr(11)));
        else
            env.push_back(entry);
    }
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }

    // These pointers point into argv and env, which must not change from here until the exec.
    std::vector<char *> c_argv;
    for (auto &word : argv)
        c_argv.push_back(word.data());
    c_argv.push_back(nullptr);
    std::vector<char *> c_env;
    for (auto &entry : env)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Looked up before the fork, since getpwnam is not safe to call in the child.
    const passwd *account = nullptr;
    if (!options.user.empty() && (account = getpwnam(options.user.c_str())) == nullptr)
        throw std::runtime_error("no user " + options.user);
    const std::string program = wrapped ? argv.front() : binary;
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe after fork; a failure goes back through status_pipe.
        const int in =
            open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = options.stdout_path.empty()
                            ? out_pipe[1]
                            : open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ready = in != -1 && out != -1 && dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(err_pipe[1], 2) == 2;
        // The user is changed last: once root is given up, the two group calls would fail.
        if (ready && account != nullptr)
            ready = setgroups(0, nullptr) == 0 && setgid(account->pw_gid) == 0 && setuid(account->pw_uid) == 0;
        if (ready) {
            // execvpe finds a bare wrapper name through PATH; execve takes the binary's path as it
            // is, whatever argument 0 says.
            if (wrapped)
                execvpe(program.c_str(), c_argv.data(), c_env.data());
            else
                execve(program.c_str(), c_argv.data(), c_env.data());
        }
        const int error = errno;
        (void)!write(status_pipe[1], &error, sizeof error);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent's write ends must go first, or the reads below would never see the end of the
    // pipes.
    close(status_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int spawn_error = pid == -1 ? errno : 0;
    // A successful exec closes the child's end, so read returns 0 and spawn_error stays 0. A
    // failure delivers the child's errno, and the child is reaped here.
    if (pid != -1 && read(status_pipe[0], &spawn_error, sizeof spawn_error) > 0)
        waitpid(pid, nullptr, 0);
    close(status_pipe[0]);
    if (spawn_error != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot spawn " + program + ": " + strerror(spawn_error));
    }

    run_result result{-1, {}, {}};
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int wait_status = 0;
    // Waits only after draining, because a child blocked on a full pipe would never exit.
    while (waitpid(pid, &wait_status, 0) == -1 && errno == EINTR) {
    }
    // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but empty lines within are kept: "a\n\nb\n" gives "a",
    // "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string capture(const std::string &command, int *status)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int s = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
    return out;
}

bool machine_root()
{
    FILE *map = fopen("/proc/self/uid_map", "re");
    unsigned long inside = 1, outside = 1, count = 0;
    const bool read = map != nullptr && fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3;
    if (map != nullptr)
        (void)fclose(map);
    // A map of "0 0 4294967295" passes, while a namespace that maps a single user, "0 1000 1",
    // fails on the count.
    return geteuid() == 0 && read && inside == 0 && count == 4294967295UL;
}

bool others_reach(const std::string &path)
{
    for (std::filesystem::path dir = std::filesystem::absolute(path).parent_path();; dir = dir.parent_path()) {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (dir == dir.root_path())
            return true;
    }
}
