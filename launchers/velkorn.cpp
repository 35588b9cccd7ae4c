// SPDX-License-Identifier: GPL-2.0-or-later
// The installed velkorn: runs the tool with the netfilter facility preloaded, or bare on a kernel that
// has its own port-forwarding table. The tool and the facility are found from where this program's
// file really lies, so a link to it anywhere works too. It uses the C library alone, so that it
// costs a small part of the tool's own run.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// Its own failures exit with 125, as env(1) does, so as not to pass for one of velkorn's statuses.
constexpr int launcher_failed = 125;

int fail(const char *what, const char *path, int error)
{
    (void)fprintf(stderr, "velkorn: %s %s: %s\n", what, path, strerror(error));
    return launcher_failed;
}

// The directory of this program's file, links resolved, with a trailing slash; false when unknown.
bool own_directory(char (&dir)[PATH_MAX])
{
    const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) {
        errno = n < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    dir[n] = '\0';
    char *slash = strrchr(dir, '/');
    if (slash == nullptr) {
        errno = ENOENT;
        return false;
    }
    slash[1] = '\0';
    return true;
}

bool join(char (&out)[PATH_MAX], const char *dir, const char *relative)
{
    const int n = snprintf(out, sizeof out, "%s%s", dir, relative);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The facility's test settings (a journal, faults, another store) have no place in an
// administrator's command. Names are gathered first: unsetenv moves the entries of environ.
bool clear_test_settings()
{
    static const char prefix[] = "DRAVELUNE_";
    for (;;) {
        char name[256];
        bool found = false;
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
            if (strncmp(*e, prefix, sizeof prefix - 1) != 0)
                continue;
            const char *equals = strchr(*e, '=');
            const size_t length = equals == nullptr ? strlen(*e) : static_cast<size_t>(equals - *e);
            if (length >= sizeof name) {
                errno = ENAMETOOLONG;
                return false;
            }
            memcpy(name, *e, length);
            name[length] = '\0';
            found = true;
            break;
        }
        if (!found)
            return true;
        if (unsetenv(name) != 0)
            return false;
    }
}

int launch(int argc, char **argv)
{
    char dir[PATH_MAX];
    if (!own_directory(dir))
        return fail("cannot find its own file", "/proc/self/exe", errno);
    char tool[PATH_MAX];
    char facility[PATH_MAX];
    if (!join(tool, dir, VELKORN_TOOL_FROM_LAUNCHER) || !join(facility, dir, VELKORN_FACILITY_FROM_LAUNCHER))
        return fail("cannot name the tool beside", dir, ENAMETOOLONG);
    if (!clear_test_settings())
        return fail("cannot clear", "the DRAVELUNE_ settings", errno);
    if (access("/proc/net/dravelune", F_OK) != 0) {
        // A library that cannot be loaded would leave the tool bare, refused by the kernel for a reason
        // that says nothing of the library.
        if (access(facility, R_OK) != 0)
            return fail("cannot find the netfilter facility", facility, errno);
        // The caller's own preloads stay, before the facility: a sanitizer's runtime must come first.
        const char *others = getenv("LD_PRELOAD");
        char preload[2 * PATH_MAX];
        const int n = others == nullptr || *others == '\0'
                          ? snprintf(preload, sizeof preload, "%s", facility)
                          : snprintf(preload, sizeof preload, "%s:%s", others, facility);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof preload)
            return fail("cannot preload", facility, ENAMETOOLONG);
        if (setenv("LD_PRELOAD", preload, 1) != 0)
            return fail("cannot preload", facility, errno);
    }
    static char name[] = "velkorn";
    char *alone[] = {name, nullptr};
    if (argc < 1)
        argv = alone;
    argv[0] = name;
    execv(tool, argv);
    return fail("cannot run", tool, errno);
}

} // namespace

int main(int argc, char **argv)
{
    return launch(argc, argv);
}
