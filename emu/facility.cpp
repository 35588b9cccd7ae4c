// Emulated port-forwarding facility: preloaded, it answers the raw-socket options and the table file.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_CHECK_MEM_IS_DEFINED(address, length) ((void)(address), (void)(length))
#endif

#include "table.hpp"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace dravelune;

// open_file compares this with strcmp, so another spelling of the same path goes to the real
// fopen.
const char listing_path[] = "/proc/net/dravelune";

// Far above the largest table, 16384 lines of at most 52 bytes.
constexpr std::size_t max_file_size = std::size_t{4} << 20;

// The values index point_names, settings::faults and the counters array, so the names must stay in
// this order and point_count must stay last.
enum point { p_socket, p_add, p_delete, p_clear, p_open, p_read, p_close, point_count };
const char *const point_names[point_count] = {"socket", "add", "delete", "clear", "open", "read", "close"};

// One planned failure for one point; injected decides at each call whether it applies.
struct fault {
    int error;         // 0: none
    unsigned long nth; // 0: every time
};

// Without DRAVELUNE_STATE the object stays zeroed and active is false, which makes the exported
// functions pass their calls on.
struct settings {
    bool active;
    std::string state;
    std::string journal;
    bool absent;
    bool unprivileged;
    std::size_t capacity;
    fault faults[point_count];
};

// Declared ahead because config needs it, while its body relies on helpers defined further down.
settings read_settings();

// Read on first use: a global with a constructor might be set up only after
// the library's own constructor has run.
const settings &config()
{
    // The static local is initialised once, even with several threads, so later changes to the
    // environment have no effect.
    static const settings loaded = read_settings();
    return loaded;
}

struct error_name {
    int number;
    const char *name;
};
// Searched in both directions, by error_text for the journal and by error_number for
// DRAVELUNE_FAIL, so a name added here works in both.
const error_name error_names[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},
    {ENOSYS, "ENOSYS"},
    {ENOPROTOOPT, "ENOPROTOOPT"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {ENOBUFS, "ENOBUFS"},
    {ETIMEDOUT, "ETIMEDOUT"},
};

// Zero gives "0", a listed number gives its name, and any other number is written in decimal.
std::string error_text(int error)
{
    if (error == 0)
        return "0";
    for (const auto &e : error_names) {
        if (e.number == error)
            return e.name;
    }
    return std::to_string(error);
}

// Accepts a listed name or a decimal number from 1 to 4095; 0 means not recognised. So "13" gives
// 13, while "0", "-1", "4096", "12x" and an empty text give 0.
int error_number(const std::string &text)
{
    for (const auto &e : error_names) {
        if (text == e.name)
            return e.number;
    }
    char *end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && n > 0 && n < 4096 ? static_cast<int>(n) : 0;
}

// DRAVELUNE_FAIL=point:ERROR[@N],... ; a malformed item is ignored.
void read_faults(const char *text, fault *faults)
{
    // For "add:EBUSY@3,open:EIO" the first item has its colon at 3 and its @ at 9, giving name
    // "add", error "EBUSY" and nth 3; the second has no @, so nth stays 0 and each open fails.
    std::string list = text == nullptr ? "" : text;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t stop = list.find(',', start);
        if (stop == std::string::npos)
            stop = list.size();
        const std::string item = list.substr(start, stop - start);
        // Moved on before the checks below, so a continue goes to the next item and does not loop
        // on the malformed one.
        start = stop + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const std::size_t at = item.find('@', colon);
        const std::string name = item.substr(0, colon);
        const std::string error = item.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
        unsigned long nth = 0;
        if (at != std::string::npos) {
            char *end = nullptr;
            nth = strtoul(item.c_str() + at + 1, &end, 10);
            // Trailing characters, a missing number and an explicit 0 drop the item, because nth 0
            // would otherwise turn it into a fault on every call.
            if (*end != '\0' || nth == 0)
                continue;
        }
        const int number = error_number(error);
        for (int p = 0; p < point_count; ++p) {
            // A later item for the same point replaces an earlier one, so a point has at most one
            // fault.
            if (name == point_names[p] && number != 0)
                faults[p] = {number, nth};
        }
    }
}

// Unset, empty and exactly "0" are false; any other text is true, even "no" or "00".
bool flag(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

// RTLD_NEXT looks up the definition that follows this library in the search order; a plain call
// would bind to the library's own exported function and recurse. F must match the signature of the
// named function.
template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using socket_fn = int (*)(int, int, int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using fopen_fn = FILE *(*)(const char *, const char *);

// A write may take only part of the text, so the loop continues from done, and an interrupted
// write is tried again.
bool write_all(int fd, const std::string &text)
{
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

// Opens the file anew for each line, with O_APPEND so that several processes add to its end.
// Failures are ignored, and errno may change here, so callers that report an error set errno after
// this call.
void journal(const std::string &line)
{
    if (config().journal.empty())
        return;
    const int fd = open(config().journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    (void)write_all(fd, line + '\n');
    close(fd);
}

std::string path(const char *name)
{
    return config().state + '/' + name;
}

// Reads a whole file; ENOENT is returned as such, any other failure as EIO.
int read_file(const std::string &file, std::string &data)
{
    data.clear();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT ? ENOENT : EIO;
    struct stat st {};
    // Room for the file and one more line, so that an add appends without copying the table again.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= max_file_size)
        data.reserve(static_cast<std::size_t>(st.st_size) + 64);
    char buffer[65536];
    int result = 0;
    // The limit is tested on the bytes actually read, not on the size from fstat, so a file that
    // grows meanwhile is also refused. Exactly max_file_size bytes still pass.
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

// Replaces a file whole: a reader or a crash sees the old content or the new, never a mix.
int replace_file(const std::string &file, const std::string &data)
{
    // The temporary lies in the same directory, so rename can swap it in atomically. Its name is
    // fixed, so callers must hold the state lock, as carry_out and counted_call_is do.
    const std::string temporary = file + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return EIO;
    bool ok = write_all(fd, data);
    // The call stands before ok in this line and the next, so that close runs even after a failed
    // write; with the operands swapped the descriptor would leak.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Here ok comes first, so an incomplete temporary never takes the place of the good file.
    ok = ok && rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return EIO;
    }
    // Syncing the directory makes the rename itself durable. A failure is ignored because the new
    // content is already in place.
    const int dir = open(config().state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir != -1) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// The entries and the file's text; a missing file is an empty table.
int load_table(std::vector<entry> &entries, std::string &data)
{
    // For a missing file the text becomes the bare header, so an add can append its line to it as
    // to any other table. A file that does not parse gives EIO, which stops carry_out before it
    // would overwrite it.
    const int error = read_file(path("table"), data);
    if (error == ENOENT) {
        entries.clear();
        data = format_table(entries);
        return 0;
    }
    if (error != 0 || !parse_table(data.data(), data.size(), entries))
        return EIO;
    return 0;
}

// Returns a descriptor that holds the exclusive lock, or -1; the caller releases the lock by
// closing it. The lock belongs to this one open of the file, so a second call in the same process
// while the first is held would wait forever.
int lock_state()
{
    // The result is ignored because the directory may already exist; if it could not be made, the
    // open below fails.
    mkdir(config().state.c_str(), 0755);
    const int fd = open(path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return -1;
    while (flock(fd, LOCK_EX) == -1) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// The Nth-time faults count calls across processes, in the state directory.
bool counted_call_is(point p, unsigned long nth)
{
    const int lock = lock_state();
    if (lock == -1)
        return false;
    std::string data;
    // With no counters file yet, data is empty and the counts start at zero.
    read_file(path("counters"), data);
    unsigned long counts[point_count] = {};
    for (int i = 0; i < point_count; ++i) {
        const std::string key = std::string(point_names[i]) + ' ';
        const std::size_t at = data.find(key);
        // The key must start a line. In "socket 2\nadd 5\n" the key "add " is found at 9, right
        // after a newline, and strtoul reads 5 and stops at the line's end.
        if (at != std::string::npos && (at == 0 || data[at - 1] == '\n'))
            counts[i] = strtoul(data.c_str() + at + key.size(), nullptr, 10);
    }
    ++counts[p];
    std::string text;
    for (int i = 0; i < point_count; ++i)
        text += std::string(point_names[i]) + ' ' + std::to_string(counts[i]) + '\n';
    replace_file(path("counters"), text);
    close(lock);
    // The count is kept after a match, so with add:EBUSY@3 the third add fails and the fourth,
    // with count 4, goes through.
    return counts[p] == nth;
}

// Returns the error to report at this point, or 0. Each call for an Nth-time fault advances the
// stored count, so it must be called once per operation.
int injected(point p)
{
    const fault &f = config().faults[p];
    if (f.error == 0)
        return 0;
    if (f.nth == 0)
        return f.error;
    return counted_call_is(p, f.nth) ? f.error : 0;
}

// Identifies the socket behind a descriptor, so a duplicate made with dup is recognised although
// its number differs.
struct identity {
    dev_t device;
    ino_t inode;
};
identity sockets[16];
// Entries stay after a socket is closed, so a process can create 16 control sockets before it gets
// ENOBUFS.
std::size_t socket_count;

bool is_control_socket(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    for (std::size_t i = 0; i < socket_count; ++i) {
        if (sockets[i].device == st.st_dev && sockets[i].inode == st.st_ino)
            return true;
    }
    return false;
}

int create_control_socket(int type)
{
    // The unprivileged setting is tested first, so those refusals do not advance the count of
    // socket faults.
    int error = config().unprivileged ? EPERM : injected(p_socket);
    int fd = -1;
    if (error == 0 && socket_count == sizeof sockets / sizeof sockets[0])
        error = ENOBUFS;
    if (error == 0) {
        // The caller gets a Unix datagram socket, which needs no privilege, in place of the raw
        // one; only the close-on-exec and non-blocking flags of its type are kept.
        fd = real<socket_fn>("socket")(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
        struct stat st {};
        if (fd == -1 || fstat(fd, &st) != 0)
            error = errno;
        else
            sockets[socket_count++] = {st.st_dev, st.st_ino};
    }
    journal("socket result=" + error_text(error));
    if (error != 0) {
        if (fd != -1)
            close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Returns 0 or an error number; handle_command turns that into -1 and errno.
int carry_out(int option, const void *value, socklen_t length)
{
    if (config().absent)
        return ENOPROTOOPT;
    if (value == nullptr && length > 0)
        return EFAULT;
    // is_command has already limited option to the range from opt_add to opt_clear, so what is
    // neither add nor delete is taken as clear.
    const point p = option == opt_add ? p_add : option == opt_delete ? p_delete : p_clear;
    // This must come before lock_state: a counted fault takes the same lock, and asking for it
    // again while holding it would block this process forever.
    if (const int error = injected(p))
        return error;

    // Held from the load to the replacement, so that two processes changing the table at once
    // cannot lose each other's entry.
    const int lock = lock_state();
    if (lock == -1)
        return EIO;
    std::vector<entry> entries;
    std::string text;
    int error = load_table(entries, text);
    if (error == 0)
        error = apply_request(entries, option, value, length, config().capacity);
    // A refused request skips this block and leaves the file untouched. For an add, apply_request
    // has put the new entry last, which is why back() is the one to append.
    if (error == 0) {
        // A file that reads is in its one written form, so an add only appends its line.
        if (option == opt_add)
            append_entry(text, entries.back());
        else
            text = format_table(entries);
        error = replace_file(path("table"), text);
    }
    close(lock);
    return error;
}

int handle_command(int option, const void *value, socklen_t length)
{
    // Under Memcheck this reports bytes of the argument that the program never set; otherwise it
    // has no effect.
    if (value != nullptr)
        VALGRIND_CHECK_MEM_IS_DEFINED(value, length);
    std::string hex;
    const auto *bytes = static_cast<const unsigned char *>(value);
    const char digits[] = "0123456789abcdef";
    // The journal shows at most the first 64 bytes, though len gives the full length. Each byte
    // becomes two digits, high half first, so 0x1f is written as "1f".
    for (socklen_t i = 0; bytes != nullptr && i < length && i < 64; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15U];
    }
    const int error = carry_out(option, value, length);
    journal("setsockopt opt=" + std::to_string(option) + " len=" + std::to_string(length) + " data=" + hex +
            " result=" + error_text(error));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The plain comparisons come first, so the fstat in is_control_socket is spent only on calls that
// carry one of the facility's options.
bool is_command(int fd, int level, int option)
{
    return config().active && level == IPPROTO_IP && option >= opt_add && option <= opt_clear && is_control_socket(fd);
}

// The listing stream serves a rendering made when the file is opened.
struct listing {
    std::string text;
    std::size_t offset;
    // 0 for a normal stream; otherwise the error reported once the first line has been read.
    int read_error;
};

ssize_t listing_read(void *cookie, char *buffer, size_t size)
{
    auto *l = static_cast<listing *>(cookie);
    std::size_t end = l->text.size();
    if (l->read_error != 0) {
        // A failing read still delivers the first line, so the copy is seen to end early.
        end = l->text.find('\n');
        end = end == std::string::npos ? 0 : end + 1;
        if (l->offset >= end) {
            errno = l->read_error;
            return -1;
        }
    }
    // offset never passes end, so the subtraction cannot wrap. At the end n is 0, which stdio
    // takes as end of file.
    const std::size_t n = std::min(size, end - l->offset);
    memcpy(buffer, l->text.data() + l->offset, n);
    l->offset += n;
    return static_cast<ssize_t>(n);
}

int listing_close(void *cookie)
{
    // Freed before the fault is drawn, so an injected close failure does not leak the listing.
    delete static_cast<listing *>(cookie);
    const int error = injected(p_close);
    journal("close result=" + error_text(error));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

FILE *open_listing(const char *mode)
{
    int error = config().absent ? ENOENT : injected(p_open);
    // Modes such as "r" and "re" pass; "w", "a" and "r+" are refused, since the listing is
    // read-only.
    if (error == 0 && (mode[0] != 'r' || strchr(mode, '+') != nullptr))
        error = EACCES;
    std::vector<entry> entries;
    std::string text;
    // No lock is needed for reading, because replace_file swaps the table in whole by rename.
    if (error == 0)
        error = load_table(entries, text);
    FILE *stream = nullptr;
    if (error == 0) {
        // The read fault is drawn once here, so it counts opened streams and not the callbacks
        // stdio happens to make.
        auto *l = new listing{render_listing(entries), 0, injected(p_read)};
        stream = fopencookie(l, "r", {listing_read, nullptr, nullptr, listing_close});
        if (stream == nullptr) {
            error = errno;
            // Without a stream, listing_close will not run, so the listing is freed here.
            delete l;
        }
    }
    journal("open result=" + error_text(error));
    if (error != 0)
        errno = error;
    return stream;
}

// name selects the real function to fall back on. errno is restored first because the checks and
// the lookup may change it, and a passed-on call should leave no trace of them.
int set_option(const char *name, int fd, int level, int option, const void *value, socklen_t length)
{
    const int saved = errno;
    if (is_command(fd, level, option))
        return handle_command(option, value, length);
    const setsockopt_fn next = real<setsockopt_fn>(name);
    errno = saved;
    return next(fd, level, option, value, length);
}

FILE *open_file(const char *name, const char *file, const char *mode)
{
    const int saved = errno;
    if (config().active && file != nullptr && strcmp(file, listing_path) == 0)
        return open_listing(mode);
    const fopen_fn next = real<fopen_fn>(name);
    errno = saved;
    return next(file, mode);
}

settings read_settings()
{
    // This local hides the function config, which must not be called from here: it is still
    // initialising its static object with this very call.
    settings config{};
    const char *state = getenv("DRAVELUNE_STATE");
    if (state != nullptr && *state != '\0') {
        config.active = true;
        config.state = state;
        const char *journal_file = getenv("DRAVELUNE_JOURNAL");
        config.journal = journal_file == nullptr ? "" : journal_file;
        config.absent = flag("DRAVELUNE_ABSENT");
        config.unprivileged = flag("DRAVELUNE_UNPRIVILEGED");
        config.capacity = max_capacity;
        if (const char *capacity = getenv("DRAVELUNE_CAPACITY")) {
            const unsigned long n = strtoul(capacity, nullptr, 10);
            // A value outside this range, or text that is no number, leaves max_capacity in force:
            // "100" gives 100, "0" and "abc" give the maximum.
            if (n >= 1 && n < max_capacity)
                config.capacity = n;
        }
        read_faults(getenv("DRAVELUNE_FAIL"), config.faults);
    }
    return config;
}

// Runs when the library is loaded and records the process in the journal; errno is put back so
// that the program does not notice.
__attribute__((constructor)) void load()
{
    const int saved = errno;
    if (config().active) {
#if defined(__i386__)
        const char *arch = "i386";
#elif defined(__x86_64__)
        const char *arch = "x86_64";
#else
        const char *arch = "other";
#endif
        journal("load pid=" + std::to_string(getpid()) + " arch=" + arch + " program=" + program_invocation_short_name);
    }
    errno = saved;
}

} // namespace

EXPORT int socket(int domain, int type, int protocol) noexcept
{
    // The two flag bits are masked out before the comparison, so SOCK_RAW | SOCK_CLOEXEC matches
    // too. Any other domain, type or protocol goes to the real socket.
    if (config().active && domain == AF_INET && (type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) == SOCK_RAW &&
        protocol == IPPROTO_RAW)
        return create_control_socket(type);
    const int saved = errno;
    const socket_fn next = real<socket_fn>("socket");
    errno = saved;
    return next(domain, type, protocol);
}

EXPORT int setsockopt(int fd, int level, int option, const void *value, socklen_t length) noexcept
{
    return set_option("setsockopt", fd, level, option, value, length);
}

#if defined(__i386__)
// The 64-bit time variant that 32-bit programs built with _TIME_BITS=64 call.
EXPORT int __setsockopt64(int fd, int level, int option, const void *value, socklen_t length)
{
    return set_option("__setsockopt64", fd, level, option, value, length);
}
#endif

EXPORT FILE *fopen(const char *file, const char *mode)
{
    return open_file("fopen", file, mode);
}

// Exported beside fopen because programs built for 64-bit file offsets call this name; without it
// their opens of the listing would miss the facility.
EXPORT FILE *fopen64(const char *file, const char *mode)
{
    return open_file("fopen64", file, mode);
}
