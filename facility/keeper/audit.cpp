// SPDX-License-Identifier: GPL-2.0-or-later
// Audit lines. Under systemd, whose journal takes the keeper's standard error, they go through
// sd_journal_send with fields that journalctl can match (VELKORN_ACTION=add and so on); a keeper
// run by hand writes the same text to standard error.
#include "audit.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dravelune {
namespace {

const char program[] = "velkornd";

// Refusals: at most this many lines in each window; the others are counted.
constexpr int refusals_shown = 5;
constexpr std::int64_t refusal_window_ms = 60000;

// Whether standard error is the journal's stream, as systemd says in JOURNAL_STREAM.
bool to_journal()
{
    static const bool journal = [] {
        const char *stream = getenv("JOURNAL_STREAM");
        struct stat st {};
        if (stream == nullptr || fstat(2, &st) != 0)
            return false;
        char *end = nullptr;
        const unsigned long long dev = strtoull(stream, &end, 10);
        if (end == stream || *end != ':')
            return false;
        const char *second = end + 1;
        const unsigned long long ino = strtoull(second, &end, 10);
        return end != second && *end == '\0' && dev == st.st_dev && ino == st.st_ino;
    }();
    return journal;
}

std::string by(const caller &who)
{
    return " (uid " + std::to_string(who.uid) + ", pid " + std::to_string(who.pid) + ")";
}

void write_line(int priority, const char *action, const std::string &entry, const std::string &text, const caller &who)
{
    if (!to_journal()) {
        (void)fprintf(stderr, "%s: %s\n", program, text.c_str());
        return;
    }
    (void)sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "VELKORN_ACTION=%s", action,
                          "VELKORN_ENTRY=%s", entry.c_str(), "VELKORN_CALLER_UID=%u", static_cast<unsigned>(who.uid),
                          "VELKORN_CALLER_PID=%d", static_cast<int>(who.pid), nullptr);
}

std::string counted(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

} // namespace

std::string audited_entry(const change &c)
{
    std::string text = std::string(protocol_name(c.e.protocol)) + " " + endpoint_text(c.e.local_addr, c.e.local_port);
    if (c.option == opt_add)
        text += " -> " + endpoint_text(c.e.remote_addr, c.e.remote_port);
    return text;
}

void audit_change(const change &c, std::size_t cleared, const caller &who)
{
    if (c.option == opt_clear) {
        write_line(LOG_INFO, "clear", "", "cleared the table of its " + counted(cleared) + by(who), who);
        return;
    }
    const bool add = c.option == opt_add;
    const std::string entry = audited_entry(c);
    write_line(LOG_INFO, add ? "add" : "delete", entry, (add ? "added " : "deleted ") + entry + by(who), who);
}

void audit_replace(std::size_t entries, std::size_t before, const caller &who)
{
    write_line(LOG_INFO, "replace", "",
               "replaced the table: " + counted(entries) + " in place of " + std::to_string(before) + by(who), who);
}

void audit_refusal(const caller &who, std::int64_t now_ms)
{
    static std::int64_t window = 0;
    static int shown = 0;
    static unsigned long unshown = 0;
    if (shown > 0 && now_ms - window >= refusal_window_ms)
        shown = 0;
    if (shown == 0)
        window = now_ms;
    if (shown >= refusals_shown) {
        ++unshown;
        return;
    }
    ++shown;
    std::string text = "refused a caller without CAP_NET_ADMIN over this network namespace" + by(who);
    if (unshown > 0)
        text += "; " + std::to_string(unshown) + " more refused before it not logged";
    unshown = 0;
    write_line(LOG_NOTICE, "refuse", "", text, who);
}

} // namespace dravelune
