// Run with the facility preloaded and active: it answers the control socket and the table file, and
// every other call behaves as without it. Built with 64-bit time and offsets, it calls the
// __setsockopt64 and fopen64 entry points instead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "passthrough_probe: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    errno = EDOM;
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    check(udp != -1, "an ordinary socket is created");
    check(errno == EDOM, "errno is kept across an ordinary socket call");

    const int one = 1;
    errno = EDOM;
    check(setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0, "an ordinary option is set");
    check(errno == EDOM, "errno is kept across an ordinary setsockopt");
    const unsigned char record[20] = {6};
    check(setsockopt(udp, IPPROTO_IP, 1601, record, sizeof record) == -1 && errno == ENOPROTOOPT,
          "a forwarding option on an ordinary socket goes to the kernel");
    close(udp);

    errno = EDOM;
    FILE *status = fopen("/proc/self/status", "r");
    check(status != nullptr, "another file opens");
    check(errno == EDOM, "errno is kept across an ordinary fopen");
    if (status != nullptr)
        fclose(status);
    check(fopen("/proc/net/dravelune-not", "r") == nullptr && errno == ENOENT, "a near name is not the table");

    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    check(raw != -1, "the control socket is created without privilege");
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    check(setsockopt(tcp, IPPROTO_IP, 1603, record, sizeof record) == -1 && errno == ENOPROTOOPT,
          "only the control socket is answered");
    check(setsockopt(raw, IPPROTO_IP, 1603, record, sizeof record) == 0, "the control socket is answered");

    FILE *listing = fopen("/proc/net/dravelune", "r");
    char line[64] = {};
    check(listing != nullptr && fgets(line, sizeof line, listing) != nullptr && strncmp(line, "proto ", 6) == 0,
          "the table file is answered");
    if (listing != nullptr)
        fclose(listing);
    return failures == 0 ? 0 : 1;
}
