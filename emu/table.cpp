// The emulated facility's table: a text file independent of the architecture, and the kernel's rules.
#include "table.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dravelune {
namespace {

// The file must begin with exactly these 18 bytes; an empty table consists of them alone.
const char header[] = "dravelune-table 1\n";

// Columns wide enough for the longest endpoint, 255.255.255.255/65535.
constexpr std::size_t protocol_width = 5;
constexpr std::size_t endpoint_width = 21;

// The 20-byte record as the facility reads it, field by field in native order.
struct request {
    std::int16_t protocol;
    std::uint32_t local_addr;
    std::uint32_t remote_addr;
    std::uint16_t local_port;
    std::uint16_t remote_port;
};

// Needs at least 16 readable bytes, which apply_request ensures by testing the length first.
// memcpy is used because data may be unaligned; bytes 2 and 3 and those from 16 on are not read.
request decode(const void *data)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    request r{};
    memcpy(&r.protocol, bytes + 0, 2);
    memcpy(&r.local_addr, bytes + 4, 4);
    memcpy(&r.remote_addr, bytes + 8, 4);
    memcpy(&r.local_port, bytes + 12, 2);
    memcpy(&r.remote_port, bytes + 14, 2);
    return r;
}

// The remote end is not part of the key, so one local endpoint has at most one target per
// protocol, and a delete matches whatever remote it names.
bool same_key(const entry &e, const request &r)
{
    return e.protocol == r.protocol && e.local_addr == r.local_addr && e.local_port == r.local_port;
}

// Returns the index of the match, or entries.size() when there is none.
std::size_t find(const std::vector<entry> &entries, const request &r)
{
    std::size_t i = 0;
    while (i < entries.size() && !same_key(entries[i], r))
        ++i;
    return i;
}

// What the refusal checks look at. It holds references, so it is valid only during the
// apply_request call that builds it.
struct context {
    const std::vector<entry> &entries;
    std::size_t length;
    const request &record;
    std::size_t capacity;
};

bool bad_length(const context &c)
{
    return c.length != record_size;
}
// Only 6 (tcp) and 17 (udp) pass. protocol_name relies on this, as it calls everything but 6 udp.
bool bad_protocol(const context &c)
{
    return c.record.protocol != 6 && c.record.protocol != 17;
}
bool zero_port(const context &c)
{
    return c.record.local_port == 0 || c.record.remote_port == 0;
}
bool zero_remote(const context &c)
{
    return c.record.remote_addr == 0;
}
bool present(const context &c)
{
    return find(c.entries, c.record) != c.entries.size();
}
bool absent(const context &c)
{
    return !present(c);
}
bool full(const context &c)
{
    return c.entries.size() >= c.capacity;
}

// The facility's refusals, checked in this order; the first that holds answers.
struct refusal {
    int option;
    bool (*holds)(const context &);
    int error;
};
// Because present comes before full, adding an existing key to a full table gives EEXIST, not
// ENOSPC. Delete ignores ports and remote address, and clear has no rows, so it accepts any
// length.
const refusal refusals[] = {
    {opt_add, bad_length, EINVAL},    {opt_add, bad_protocol, EINVAL},    {opt_add, zero_port, EINVAL},
    {opt_add, zero_remote, EINVAL},   {opt_add, present, EEXIST},         {opt_add, full, ENOSPC},
    {opt_delete, bad_length, EINVAL}, {opt_delete, bad_protocol, EINVAL}, {opt_delete, absent, ENOENT},
};

// Strict decimal: 1 to max_digits digits, no sign, no blank, no leading zero.
const char *read_number(const char *p, const char *end, unsigned long max, unsigned long &value)
{
    const char *start = p;
    value = 0;
    // Stopping after six digits keeps value at 999999 or less, so it cannot overflow; a seventh
    // digit is left over and fails the caller's next expect.
    while (p < end && *p >= '0' && *p <= '9' && p - start < 6) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    // With max 65535, "0" and "65535" pass, while an empty field, "080" and "65536" are refused.
    if (p == start || (p - start > 1 && *start == '0') || value > max)
        return nullptr;
    return p;
}

const char *read_address(const char *p, const char *end, std::uint32_t &address)
{
    address = 0;
    for (int i = 0; i < 4 && p != nullptr; ++i) {
        if (i > 0) {
            if (p == end || *p != '.')
                return nullptr;
            ++p;
        }
        unsigned long octet = 0;
        p = read_number(p, end, 255, octet);
        address = address << 8 | static_cast<std::uint32_t>(octet);
    }
    return p;
}

// Passes a null p through, so parse_table can chain its steps and test for failure once per line.
const char *expect(const char *p, const char *end, char c)
{
    return p != nullptr && p < end && *p == c ? p + 1 : nullptr;
}

std::string dotted(std::uint32_t a)
{
    // Room for the longest address, 15 characters, and the terminating zero.
    char text[16];
    const int n = snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 255U, a >> 8 & 255U, a & 255U);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Left-aligned in a column of the given width, then one blank.
std::string column(const std::string &text, std::size_t width)
{
    return text + std::string(text.size() < width ? width - text.size() : 0, ' ') + ' ';
}

// The local column starts at offset 6 and the remote one at 28; the remote text is last and gets
// no padding.
std::string listing_line(const std::string &protocol, const std::string &local, const std::string &remote)
{
    return column(protocol, protocol_width) + column(local, endpoint_width) + remote + '\n';
}

const char *protocol_name(int protocol)
{
    return protocol == 6 ? "tcp" : "udp";
}

} // namespace

bool parse_table(const char *data, std::size_t size, std::vector<entry> &entries)
{
    entries.clear();
    const std::size_t header_size = sizeof header - 1;
    if (size < header_size || memcmp(data, header, header_size) != 0)
        return false;
    const char *p = data + header_size;
    const char *end = data + size;
    while (p != nullptr && p < end) {
        // The limit is max_capacity and not the configured capacity, so a table larger than a
        // lowered capacity still loads.
        if (entries.size() == max_capacity)
            return false;
        entry e{};
        if (end - p >= 4 && memcmp(p, "tcp ", 4) == 0)
            e.protocol = 6;
        else if (end - p >= 4 && memcmp(p, "udp ", 4) == 0)
            e.protocol = 17;
        else
            return false;
        p += 4;
        unsigned long port = 0;
        p = read_address(p, end, e.local_addr);
        p = expect(p, end, ' ');
        // read_number has no null check of its own, so a failure in an earlier field must bypass
        // it.
        p = p == nullptr ? nullptr : read_number(p, end, 65535, port);
        e.local_port = static_cast<std::uint16_t>(port);
        p = expect(p, end, ' ');
        p = p == nullptr ? nullptr : read_address(p, end, e.remote_addr);
        p = expect(p, end, ' ');
        p = p == nullptr ? nullptr : read_number(p, end, 65535, port);
        e.remote_port = static_cast<std::uint16_t>(port);
        // Required on the last line too, so a file cut off in the middle of a line is refused.
        p = expect(p, end, '\n');
        if (p == nullptr || e.local_port == 0 || e.remote_port == 0 || e.remote_addr == 0)
            return false;
        // The remote fields can stay zero because find compares only the key. A duplicate key
        // makes the whole file invalid.
        const request key{static_cast<std::int16_t>(e.protocol), e.local_addr, 0, e.local_port, 0};
        if (find(entries, key) != entries.size())
            return false;
        entries.push_back(e);
    }
    return p != nullptr;
}

std::string format_table(const std::vector<entry> &entries)
{
    std::string text = header;
    for (const entry &e : entries) {
        text += protocol_name(e.protocol);
        text += ' ' + dotted(e.local_addr) + ' ' + std::to_string(e.local_port);
        text += ' ' + dotted(e.remote_addr) + ' ' + std::to_string(e.remote_port) + '\n';
    }
    return text;
}

std::string render_listing(const std::vector<entry> &entries)
{
    // The heading is written even for an empty table.
    std::string text = listing_line("proto", "local", "remote");
    for (const entry &e : entries) {
        text += listing_line(protocol_name(e.protocol), dotted(e.local_addr) + '/' + std::to_string(e.local_port),
                             dotted(e.remote_addr) + '/' + std::to_string(e.remote_port));
    }
    return text;
}

// Returns 0 or an error number, and changes entries only when it returns 0.
int apply_request(std::vector<entry> &entries, int option, const void *data, std::size_t length, std::size_t capacity)
{
    // Data that is too short is never read; for add and delete the zeroed record is then refused
    // by bad_length, the first rule for both.
    const request record = length >= record_size ? decode(data) : request{};
    const context c{entries, length, record, capacity};
    for (const refusal &r : refusals) {
        if (r.option == option && r.holds(c))
            return r.error;
    }
    switch (option) {
    case opt_add:
        entries.push_back(
            {record.protocol, record.local_addr, record.local_port, record.remote_addr, record.remote_port});
        break;
    case opt_delete:
        // The absent rule has already refused a missing key, so find returns a valid index here.
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(find(entries, record)));
        break;
    case opt_clear:
        entries.clear();
        break;
    default:
        return ENOPROTOOPT;
    }
    return 0;
}

} // namespace dravelune
