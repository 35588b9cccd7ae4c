// SPDX-License-Identifier: GPL-2.0-or-later
// The netfilter facility against a table that someone else changed or made: repaired whole, or refused untouched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

const char list_table[] = "nft list table ip dravelune";

// The table's objects without their elements, each chain, set or map one block and the blocks in
// one order, so that a repair which lays an object again in another place reads the same.
std::string structure_of(const std::string &terse)
{
    std::string head;
    std::vector<std::string> blocks;
    bool in_block = false;
    std::istringstream in(terse);
    for (std::string text; std::getline(in, text);) {
        if (text.empty())
            continue;
        if (!in_block && text.size() > 2 && text[0] == '\t' && text[1] != '\t' && text.back() == '{') {
            blocks.emplace_back();
            in_block = true;
        }
        (in_block ? blocks.back() : head) += text + '\n';
        if (text == "\t}")
            in_block = false;
    }
    std::sort(blocks.begin(), blocks.end());
    for (const auto &block : blocks)
        head += block;
    return head;
}

// Every chain of the table emptied, so that its sets and maps can be deleted.
const std::string flush_chains =
    "for c in $(nft list table ip dravelune | sed -n 's/^\\tchain \\([a-z_]*\\) {$/\\1/p');"
    " do nft flush chain ip dravelune $c || exit 1; done; ";

// The first rule of the output chain, by its handle.
const std::string first_output_rule =
    "h=$(nft -a list chain ip dravelune output | sed -n 's/^\\t\\t.* # handle \\([0-9]*\\)$/\\1/p' | head -n 1); ";

struct damage_case {
    const char *name;
    std::string script; // nft commands run on the laid table
    const char *trace;  // what `nft list table` shows only while the damage is there
    bool structural;    // the listing says that the rules are damaged until the next change
    bool exact_kept;    // the exact entry is readable from an intact map
    bool wildcard_kept; // so is the wildcard entry
    const char *stray;  // the map that holds an element which forwards and is no entry, if any
};

void PrintTo(const damage_case &c, std::ostream *out)
{
    *out << c.name;
}

class HostileTable : public NetfilterNamespace, public ::testing::WithParamInterface<damage_case> {
protected:
    // TCP exchanges from this host with 10.9.9.9 at each port, an echo service answering on
    // 10.9.9.9:6000 meanwhile; what each exchange printed. Bounded: the service ends by itself.
    std::string exchanges(const std::vector<int> &ports)
    {
        std::string script = std::string(ECHO_PEER) + " serve 10.9.9.9 6000 20 & s=$!; " +
                             "for i in $(seq 100); do ss -Hltn src 10.9.9.9:6000 | grep -q . && break; sleep 0.02; "
                             "done; ";
        for (const int port : ports)
            script +=
                std::string(ECHO_PEER) + " tcp 10.9.9.9 " + std::to_string(port) + " m" + std::to_string(port) + "; ";
        return shell(script + "kill $s; wait");
    }
};

std::string answered(const std::vector<int> &ports)
{
    std::string text;
    for (const int port : ports)
        text += "sent \"m" + std::to_string(port) + "\": reply \"6000 10.9.9.9 m" + std::to_string(port) + "\"\n";
    return text;
}

// The table holds a wildcard and an exact entry when it is damaged; the change that repairs it adds
// an exact entry in the same transaction, and every entry left forwards.
TEST_P(HostileTable, NextChangeLaysItWholeKeepingTheEntriesOfIntactMaps)
{
    const damage_case &c = GetParam();
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-t", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    const std::string laid = structure_of(shell("nft -t list table ip dravelune"));
    ASSERT_NE(laid.find("\tchain output {"), std::string::npos) << laid;
    int status = -1;
    shell("set -e; " + c.script, &status);
    ASSERT_EQ(status, 0) << "the damage was not made";
    ASSERT_NE(shell(list_table).find(c.trace), std::string::npos) << "the damage left no trace";

    // Until the change: what is there is told, nothing that is not an entry is shown as one.
    const std::string wildcard = c.wildcard_kept ? line("tcp", "0.0.0.0/5002", "10.9.9.9/6000", 0) : "";
    const std::string exact = c.exact_kept ? line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 0) : "";
    EXPECT_EQ(listing(), listing_header + wildcard + exact + forwarding_off + (c.structural ? damaged_rules : "") +
                             (c.stray != nullptr ? no_entry(c.stray, 1) : ""));
    std::string saved = "# velkorn-save 1\n# One forward a line: tcp or udp, the local and the remote endpoint; see "
                        "velkorn-forwards(5).\n";
    saved += c.wildcard_kept ? "tcp 0.0.0.0/5002 10.9.9.9/6000\n" : "";
    saved += c.exact_kept ? "tcp 10.9.9.9/5000 10.9.9.9/6000\n" : "";
    EXPECT_EQ(run_program("velkorn-save", {}).out, saved);

    // A damaged structure is laid whole by any change; foreign elements in an intact one are found
    // only by a change that reads every element, a restore, since an add or a delete touches only
    // the elements it needs.
    const std::string file = ::testing::TempDir() + "velkorn-hostile-" + std::to_string(getpid());
    std::ofstream(file) << saved << "tcp 10.9.9.9/5001 10.9.9.9/6000\n";
    const run_result change = c.structural ? run({"-A", "-t", "10.9.9.9/5001", "-R", "10.9.9.9/6000"})
                                           : run_program("velkorn-restore", {file});
    std::remove(file.c_str());
    ASSERT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(change.err, "");
    const std::string after = shell(list_table);
    EXPECT_EQ(after.find(c.trace), std::string::npos) << after;
    EXPECT_EQ(structure_of(shell("nft -t list table ip dravelune")), laid);

    // A direct connection, then one through each entry, each counted once.
    std::vector<int> ports = {6000, 5001};
    if (c.exact_kept)
        ports.push_back(5000);
    if (c.wildcard_kept)
        ports.push_back(5002);
    EXPECT_EQ(exchanges(ports), answered(ports));
    const std::string added = line("tcp", "10.9.9.9/5001", "10.9.9.9/6000", 1);
    EXPECT_EQ(listing(), listing_header + (c.wildcard_kept ? line("tcp", "0.0.0.0/5002", "10.9.9.9/6000", 1) : "") +
                             (c.exact_kept ? line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 1) : "") + added +
                             forwarding_off);
}

INSTANTIATE_TEST_SUITE_P(
    Netfilter, HostileTable,
    ::testing::Values(
        damage_case{"ForeignElementWithAComment",
                    "nft add element ip dravelune exact '{ 6 . 1.2.3.4 . 80 comment \"foreign\" : 5.6.7.8 . 90 }'",
                    "5.6.7.8", false, true, true, "exact"},
        damage_case{"ForeignExactElementOfProtocol1",
                    "nft add element ip dravelune exact '{ 1 . 1.2.3.4 . 80 : 5.6.7.8 . 90 }'", "5.6.7.8", false, true,
                    true, "exact"},
        damage_case{"ForeignWildcardElementOfProtocol1",
                    "nft add element ip dravelune wildcard '{ 1 . 5003 : 5.6.7.8 . 90 }'", "5.6.7.8", false, true, true,
                    "wildcard"},
        damage_case{"ForeignChain",
                    "nft add chain ip dravelune intruder '{ type nat hook output priority -150; }'; "
                    "nft add rule ip dravelune intruder tcp dport 5002 dnat ip to 5.6.7.8:90",
                    "intruder", true, true, true, nullptr},
        damage_case{"RuleReplacedWithAnotherOfTheSameCount",
                    first_output_rule +
                        "nft replace rule ip dravelune output handle $h meta l4proto tcp dnat ip to 10.0.0.1:666",
                    "10.0.0.1", true, true, true, nullptr},
        damage_case{"RuleOfTheSameExpressionsWithAnotherAttribute",
                    first_output_rule + "nft replace rule ip dravelune output handle $h fib saddr type local "
                                        "dnat ip to meta l4proto . ip daddr . th dport map @exact",
                    "fib saddr", true, true, true, nullptr},
        damage_case{"DormantTable", "nft add table ip dravelune '{ flags dormant; }'", "dormant", true, true, true,
                    nullptr},
        damage_case{"OutputPolicyOfDrop", "nft add chain ip dravelune output '{ policy drop; }'", "policy drop", true,
                    true, true, nullptr},
        damage_case{"PreroutingChainOfAnotherKind",
                    flush_chains +
                        "nft delete chain ip dravelune prerouting; "
                        "nft add chain ip dravelune prerouting '{ type filter hook prerouting priority 0; }'",
                    "type filter", true, true, true, nullptr},
        damage_case{"ExactMapRetyped",
                    flush_chains + "nft delete map ip dravelune exact; nft add map ip dravelune exact "
                                   "'{ type inet_proto . ipv4_addr . inet_service : ipv4_addr; }'",
                    "inet_service : ipv4_addr\n", true, false, true, nullptr},
        damage_case{"PlainSetNamedExact",
                    flush_chains + "nft delete map ip dravelune exact; "
                                   "nft add set ip dravelune exact '{ type ipv4_addr; }'",
                    "set exact {", true, false, true, nullptr},
        damage_case{"WildcardMapOfAnotherKeyType",
                    flush_chains + "nft delete map ip dravelune wildcard; nft add map ip dravelune wildcard "
                                   "'{ type inet_service : ipv4_addr . inet_service; }'",
                    "type inet_service : ipv4_addr . inet_service", true, true, false, nullptr}),
    [](const ::testing::TestParamInfo<damage_case> &info) { return std::string(info.param.name); });

// A table of the same name that another program made: its own chain and rule, no mark of ours.
const char foreign_table[] =
    "nft add table ip dravelune && "
    "nft add chain ip dravelune filter '{ type filter hook input priority 0; policy accept; }' && "
    "nft add rule ip dravelune filter tcp dport 22 counter accept";

const char busy[] = "Device or resource busy";

class ForeignTable : public NetfilterNamespace {};

TEST_F(ForeignTable, IsNeverChangedAndEveryRequestOnItIsRefusedBusy)
{
    int status = -1;
    shell(foreign_table, &status);
    ASSERT_EQ(status, 0);
    const std::string before = shell(list_table);
    ASSERT_NE(before.find("dport 22"), std::string::npos) << before;

    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}, {"-D", "-t", "10.9.9.9/5000"}, {"-C"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.err, std::string("velkorn: setsockopt failed: ") + busy + "\n") << args[0];
    }
    const run_result listed = run({"-L"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "Could not open /proc/net/dravelune\nAre you sure you have Port Forwarding installed?\n");
    const run_result saved = run_program("velkorn-save", {});
    EXPECT_EQ(saved.status, 1);
    EXPECT_EQ(saved.err, std::string("velkorn-save: cannot read the table: ") + busy + "\n");
    EXPECT_EQ(saved.out, "");

    const std::string file = ::testing::TempDir() + "velkorn-foreign-table-" + std::to_string(getpid());
    for (const char *text : {"tcp 10.9.9.9/5000 10.9.9.9/6000\n", ""}) {
        std::ofstream(file) << text;
        const run_result restored = run_program("velkorn-restore", {file});
        EXPECT_EQ(restored.status, 1) << text;
        EXPECT_EQ(restored.err, std::string("velkorn-restore: the table was not replaced: ") + busy + "\n") << text;
    }
    std::remove(file.c_str());
    EXPECT_EQ(shell(list_table), before);
}

struct refused_case {
    const char *name;
    std::string damage;            // made on the laid table before the refused change
    std::vector<std::string> args; // velkorn's refused change; a restore of a whole table when empty
};

void PrintTo(const refused_case &c, std::ostream *out)
{
    *out << c.name;
}

class RefusedChange : public NetfilterNamespace, public ::testing::WithParamInterface<refused_case> {};

const std::string retyped_exact_map = flush_chains +
                                      "nft delete map ip dravelune exact; nft add map ip dravelune exact "
                                      "'{ type inet_proto . ipv4_addr . inet_service : ipv4_addr; }'";

// A change refused, damaged table or not, leaves it exactly as it was, its counters too: a repair
// goes only with a change that is made.
TEST_P(RefusedChange, LeavesTheTableByteForByte)
{
    const refused_case &c = GetParam();
    ASSERT_EQ(run({"-A", "-u", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    shell("echo a >/dev/udp/10.9.9.9/5000; echo b >/dev/udp/10.9.9.9/5002");
    int status = -1;
    shell("set -e; " + c.damage, &status);
    ASSERT_EQ(status, 0);
    const std::string before = shell(list_table);
    ASSERT_NE(before.find("packets 1"), std::string::npos) << before;

    if (!c.args.empty()) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "velkorn: setsockopt failed: File exists\n");
    } else {
        // One transaction of the whole capacity, far larger than a socket's default send buffer,
        // which the store keeps when it may not set its buffers' sizes: the kernel refuses it
        // whatever net.core.wmem_max allows.
        const std::string file = ::testing::TempDir() + "velkorn-refused-" + std::to_string(getpid());
        {
            std::ofstream out(file);
            for (int i = 0; i < 16384; ++i)
                out << "tcp 10.200." << i / 250 << '.' << i % 250 + 1 << "/1000 10.201.0.1/80\n";
        }
        const run_result restored = run_program("velkorn-restore", {file}, "", {FAIL_CALLS, "socket-buffers"});
        std::remove(file.c_str());
        EXPECT_EQ(restored.status, 1);
        EXPECT_EQ(restored.err, "velkorn-restore: the table was not replaced: Message too long\n");
    }
    EXPECT_EQ(shell(list_table), before);
}

INSTANTIATE_TEST_SUITE_P(
    Netfilter, RefusedChange,
    ::testing::Values(
        refused_case{"DuplicateAddOnAWholeTable", "true", {"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/7000"}},
        refused_case{"DuplicateAddOnATableWithFlushedChainsAndARetypedMap",
                     retyped_exact_map,
                     {"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/7000"}},
        refused_case{"RestoreTooLargeOnAWholeTable", "true", {}},
        refused_case{"RestoreTooLargeOnATableWithFlushedChainsAndARetypedMap", retyped_exact_map, {}}),
    [](const ::testing::TestParamInfo<refused_case> &info) { return std::string(info.param.name); });

} // namespace
