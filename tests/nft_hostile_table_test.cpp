// SPDX-License-Identifier: GPL-2.0-or-later
// The netfilter facility against a table that someone else changed or made: repaired whole, or refused untouched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nft_namespace.hpp"

namespace {

// The table without the elements of "wildcard_seen", which the kernel adds and expires.
const char list_table[] = "nft list table ip dravelune | sed '/^\\tset wildcard_seen {$/,/^\\t}$/{/expires/d}'";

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

// The handle of the chain's one rule that matches the sed pattern, in $h.
std::string rule_matching(const std::string &chain, const std::string &pattern)
{
    return "h=$(nft -a list chain ip dravelune " + chain + " | sed -n 's/^\\t\\t.*" + pattern +
           ".* # handle \\([0-9]*\\)$/\\1/p'); ";
}

// The exact entries' rule as nft writes it, without a comment.
const std::string exact_rule = "fib daddr type local dnat to meta l4proto . ip daddr . th dport map @exact : "
                               "meta l4proto . ip daddr . th dport map @exact_port";

// The wildcard entries' rule with this added to its record of a flow, quoted for the shell.
std::string wildcard_rule_recording(const std::string &added)
{
    return "'fib daddr type local ip daddr != 127.0.0.0/8 meta l4proto . th dport @wildcard_keys add @wildcard_seen "
           "{ ip saddr . th sport . meta l4proto . ip daddr . th dport " +
           added + " } dnat to meta l4proto . th dport map @wildcard : meta l4proto . th dport map @wildcard_port'";
}

// The table as nft lists it, changed by the sed script, laid again in its place with its counts.
// Whether the listing shows one of a trace's forms, which '|' parts: nft versions print a priority
// by its number or its name.
bool traced(const std::string &listing, const std::string &trace)
{
    for (std::size_t at = 0;;) {
        const std::size_t bar = trace.find('|', at);
        if (listing.find(trace.substr(at, bar == std::string::npos ? std::string::npos : bar - at)) !=
            std::string::npos)
            return true;
        if (bar == std::string::npos)
            return false;
        at = bar + 1;
    }
}

std::string reloaded(const std::string &sed)
{
    return "f=$(mktemp); nft list table ip dravelune | sed '/expires/d; " + sed +
           "' > $f; nft delete table ip dravelune; nft -f $f; s=$?; rm $f; exit $s";
}

struct damage_case {
    const char *name;
    std::string script;              // nft commands run on the laid table
    const char *trace;               // what `nft list table` shows only while the damage is there, if anything
    bool structural;                 // the listing says that the rules are damaged until the next change
    bool exact_kept;                 // the exact entry is readable from an intact map
    bool wildcard_kept;              // so is the wildcard entry
    const char *stray;               // the map that holds an element which forwards and is no entry, if any
    const char *refused_delete = ""; // a tcp local endpoint that the damage made elements of, but no entry
    const char *removed = "";        // an object's first line that `nft list table` lacks while the damage is there
};

void PrintTo(const damage_case &c, std::ostream *out)
{
    *out << c.name;
}

// The change that repairs: an add of an entry, or a restore of the entries kept and that one.
enum class repair { add, restore };

class HostileTable : public NetfilterNamespace, public ::testing::WithParamInterface<std::tuple<damage_case, repair>> {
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

// The table holds a wildcard and an exact entry, each of which has forwarded a connection, when it is
// damaged; the change that repairs it adds an exact entry in the same transaction, and every entry
// left forwards and keeps its count.
TEST_P(HostileTable, NextChangeLaysItWholeKeepingTheEntriesOfIntactMaps)
{
    const damage_case &c = std::get<0>(GetParam());
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-t", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    const std::string laid = structure_of(shell("nft -t list table ip dravelune"));
    ASSERT_NE(laid.find("\tchain output {"), std::string::npos) << laid;
    ASSERT_EQ(exchanges({5000, 5002}), answered({5000, 5002}));
    int status = -1;
    shell("set -e; " + c.script, &status);
    ASSERT_EQ(status, 0) << "the damage was not made";
    const std::string damaged = shell(list_table);
    ASSERT_TRUE(traced(damaged, c.trace)) << "the damage left no trace";
    if (*c.removed != '\0') {
        ASSERT_EQ(damaged.find(c.removed), std::string::npos) << "the damage removed nothing";
    }

    // Until the change: what is there is told, nothing that is not an entry is shown as one.
    const std::string wildcard = c.wildcard_kept ? line("tcp", "0.0.0.0/5002", "10.9.9.9/6000", 1) : "";
    const std::string exact = c.exact_kept ? line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 1) : "";
    EXPECT_EQ(listing(), listing_header + wildcard + exact + forwarding_off + (c.structural ? damaged_rules : "") +
                             (c.stray != nullptr ? no_entry(c.stray, 1) : ""));
    std::string saved = save_header;
    saved += c.wildcard_kept ? "tcp 0.0.0.0/5002 10.9.9.9/6000\n" : "";
    saved += c.exact_kept ? "tcp 10.9.9.9/5000 10.9.9.9/6000\n" : "";
    EXPECT_EQ(run_program("velkorn-save", {}).out, saved);
    if (*c.refused_delete != '\0') {
        const run_result deleted = run({"-D", "-t", c.refused_delete});
        EXPECT_EQ(deleted.status, 255);
        EXPECT_EQ(deleted.err, "velkorn: setsockopt failed: No such file or directory\n");
    }

    // A damaged structure is laid whole by any change; foreign elements in an intact one are found
    // only by a change that reads every element, a restore, since an add touches only the elements
    // it needs: after an add they stay, never listed.
    const bool by_add = std::get<1>(GetParam()) == repair::add;
    run_result change;
    if (by_add) {
        change = run({"-A", "-t", "10.9.9.9/5001", "-R", "10.9.9.9/6000"});
    } else {
        const std::string file = ::testing::TempDir() + "velkorn-hostile-" + std::to_string(getpid());
        std::ofstream(file) << saved << "tcp 10.9.9.9/5001 10.9.9.9/6000\n";
        change = run_program("velkorn-restore", {file});
        std::remove(file.c_str());
    }
    ASSERT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(change.err, "");
    const std::string after = shell(list_table);
    const bool repaired = c.structural || !by_add;
    if (repaired && *c.trace != '\0') {
        EXPECT_FALSE(traced(after, c.trace)) << after;
    }
    EXPECT_EQ(structure_of(shell("nft -t list table ip dravelune")), laid);

    // A direct connection, then one through each entry, each counted once more.
    std::vector<int> ports = {6000, 5001};
    if (c.exact_kept)
        ports.push_back(5000);
    if (c.wildcard_kept)
        ports.push_back(5002);
    EXPECT_EQ(exchanges(ports), answered(ports));
    const std::string added = line("tcp", "10.9.9.9/5001", "10.9.9.9/6000", 1);
    EXPECT_EQ(listing(), listing_header + (c.wildcard_kept ? line("tcp", "0.0.0.0/5002", "10.9.9.9/6000", 2) : "") +
                             (c.exact_kept ? line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 2) : "") + added +
                             forwarding_off + (c.stray != nullptr && !repaired ? no_entry(c.stray, 1) : ""));
}

std::string hostile_name(const ::testing::TestParamInfo<std::tuple<damage_case, repair>> &info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == repair::add ? "RepairedByAnAdd" : "RepairedByARestore");
}

INSTANTIATE_TEST_SUITE_P(
    Netfilter, HostileTable,
    ::testing::Combine(
        ::testing::Values(
            damage_case{"ForeignElementWithAComment",
                        "nft add element ip dravelune exact '{ 6 . 1.2.3.4 . 80 comment \"foreign\" : 5.6.7.8 }'; "
                        "nft add element ip dravelune exact_port '{ 6 . 1.2.3.4 . 80 : 90 }'",
                        "5.6.7.8", false, true, true, "exact"},
            damage_case{"ForeignExactElementOfProtocol1",
                        "nft add element ip dravelune exact '{ 1 . 1.2.3.4 . 80 : 5.6.7.8 }'; "
                        "nft add element ip dravelune exact_port '{ 1 . 1.2.3.4 . 80 : 90 }'",
                        "5.6.7.8", false, true, true, "exact"},
            damage_case{"ForeignWildcardElementOfProtocol1",
                        "nft add element ip dravelune wildcard '{ 1 . 5003 : 5.6.7.8 }'; "
                        "nft add element ip dravelune wildcard_port '{ 1 . 5003 : 90 }'",
                        "5.6.7.8", false, true, true, "wildcard"},
            // An address without its port forwards nothing and is no entry.
            damage_case{"ExactAddressWithoutItsPort",
                        "nft delete element ip dravelune exact_port '{ 6 . 10.9.9.9 . 5000 }'",
                        "10.9.9.9 . 5000 counter", false, false, true, nullptr, "10.9.9.9/5000"},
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
                                            "dnat to meta l4proto . ip daddr . th dport map @exact : "
                                            "meta l4proto . ip daddr . th dport map @exact_port",
                        "fib saddr", true, true, true, nullptr},
            // The same expressions in the same order under our mark, the exact lookup without its result.
            damage_case{"RuleLackingALaidAttribute", NFT_RULE_WITHOUT, "th dport @exact dnat", true, true, true,
                        nullptr},
            // The rules' mark is what tells a table without its comment as ours.
            damage_case{"RuleWithoutOurMark",
                        first_output_rule + "nft replace rule ip dravelune output handle $h " + exact_rule,
                        "@exact_port\n", true, true, true, nullptr},
            damage_case{"RuleOfAnotherComment",
                        first_output_rule + "nft replace rule ip dravelune output handle $h " + exact_rule +
                            " comment '\"velkorn forwarding table, not\"'",
                        "table, not", true, true, true, nullptr},
            // Records that outlive their flows fill the set, and the wildcard entries stop forwarding.
            damage_case{"WildcardRecordsOfAnotherTimeout",
                        rule_matching("output", "@wildcard_seen") + "nft replace rule ip dravelune output handle $h " +
                            wildcard_rule_recording("timeout 1h"),
                        "timeout 1h", true, true, true, nullptr},
            // A quota not yet reached stops the rule at every new flow's record.
            damage_case{"WildcardRecordsWithAQuota",
                        rule_matching("output", "@wildcard_seen") + "nft replace rule ip dravelune output handle $h " +
                            wildcard_rule_recording("quota over 1000000 bytes"),
                        "quota over", true, true, true, nullptr},
            // Expired records that are collected hourly fill the set just as live ones do.
            damage_case{"WildcardRecordsCollectedHourly",
                        "f=$(mktemp); nft list table ip dravelune | sed '/expires/d; s/^\\t\\ttimeout 2s$/&; "
                        "gc-interval 1h/' > $f; nft delete table ip dravelune; nft -f $f; rm $f",
                        "gc-interval 1h", true, true, true, nullptr},
            damage_case{"MasqueradeOfRandomPorts",
                        rule_matching("postrouting", "tcp dport.*@exact_flows") +
                            "nft replace rule ip dravelune postrouting handle $h 'ct status dnat ip daddr . tcp dport "
                            ". meta l4proto . ct original ip daddr . ct original proto-dst @exact_flows masquerade "
                            "random'",
                        "masquerade random", true, true, true, nullptr},
            // The resets of removed entries: a rule that lets their segments through, keys kept
            // for longer, a chain behind the host's filter chains.
            damage_case{"ResetRuleThatAccepts",
                        rule_matching("input", "@removed reject") +
                            "nft replace rule ip dravelune input handle $h "
                            "'ct state invalid,new tcp flags ! syn meta l4proto "
                            ". ip daddr . tcp dport @removed accept'",
                        "@removed accept", true, true, true, nullptr},
            damage_case{"RemovedKeysOfAnotherTimeout",
                        flush_chains + "nft delete set ip dravelune removed; nft add set ip dravelune removed "
                                       "'{ type inet_proto . ipv4_addr . inet_service; timeout 1h; }'",
                        "timeout 1h", true, true, true, nullptr},
            damage_case{"InputChainBehindTheFilterChains",
                        flush_chains + "nft delete chain ip dravelune input; nft add chain ip dravelune input "
                                       "'{ type filter hook input priority 10; }'",
                        "priority filter + 10", true, true, true, nullptr},
            damage_case{"DormantTable", "nft add table ip dravelune '{ flags dormant; }'", "dormant", true, true, true,
                        nullptr},
            damage_case{"OutputPolicyOfDrop", "nft add chain ip dravelune output '{ policy drop; }'", "policy drop",
                        true, true, true, nullptr},
            damage_case{"PreroutingChainOfAnotherKind",
                        flush_chains +
                            "nft delete chain ip dravelune prerouting; "
                            "nft add chain ip dravelune prerouting '{ type filter hook prerouting priority 0; }'",
                        "type filter hook prerouting", true, true, true, nullptr},
            damage_case{"ExactMapRetyped",
                        flush_chains + "nft delete map ip dravelune exact; nft add map ip dravelune exact "
                                       "'{ type inet_proto . ipv4_addr . inet_service : ether_addr; }'",
                        "inet_service : ether_addr\n", true, false, true, nullptr},
            damage_case{"PlainSetNamedExact",
                        flush_chains + "nft delete map ip dravelune exact; "
                                       "nft add set ip dravelune exact '{ type ipv4_addr; }'",
                        "set exact {", true, false, true, nullptr},
            damage_case{"WildcardMapOfAnotherKeyType",
                        flush_chains + "nft delete map ip dravelune wildcard; nft add map ip dravelune wildcard "
                                       "'{ type inet_service : ipv4_addr . inet_service; }'",
                        "type inet_service : ipv4_addr . inet_service", true, true, false, nullptr},
            // No rule looks up "keys": it can be made again without touching the chains.
            damage_case{"KeysOfAnotherSize",
                        "nft delete set ip dravelune keys; "
                        "nft add set ip dravelune keys '{ type inet_proto . ipv4_addr . inet_service; size 1; }'",
                        "size 1\n", true, true, true, nullptr},
            // A neighbour's changes to what the store reads as laid: each makes the table one to lay again.
            damage_case{"OutputChainOfAnotherPriority",
                        reloaded("s/hook output priority \\(-100\\|dstnat\\);/hook output priority -150;/"),
                        "hook output priority mangle|hook output priority -150|hook output priority dstnat - 50", true,
                        true, true, nullptr},
            damage_case{"OutputChainOnThePreroutingHook",
                        reloaded("s/hook output priority \\(-100\\|dstnat\\);/hook prerouting priority -100;/"),
                        "output {\n\t\ttype nat hook prerouting", true, true, true, nullptr},
            // A map without its per-element counter, or with another expression per element, is not
            // read for entries: they go with the repair, as those of a retyped map do.
            damage_case{"ExactMapWithoutItsCounter",
                        reloaded("/^\\tmap exact {$/,/^\\t}$/{/^\\t\\tcounter$/d; "
                                 "s/ counter packets [0-9]* bytes [0-9]*//}"),
                        "5000 : 10.9.9.9", true, false, true, nullptr},
            damage_case{"ExactMapWithAQuotaPerElement",
                        reloaded("/^\\tmap exact {$/,/^\\t}$/{s/^\\t\\tcounter$/\\t\\tquota 1000 mbytes/; "
                                 "s/ counter packets [0-9]* bytes [0-9]*//}"),
                        "quota 1000 mbytes", true, false, true, nullptr},
            damage_case{"WildcardRecordsWithAQuotaUnderOurMark",
                        rule_matching("output", "@wildcard_seen") + "nft replace rule ip dravelune output handle $h " +
                            wildcard_rule_recording("quota over 1000000 bytes") +
                            " comment '\"velkorn forwarding table\"'",
                        "quota over", true, true, true, nullptr},
            // Sets that no rule looks up, deleted: laid again, the entries read from the maps.
            damage_case{"KeysDeleted", "nft delete set ip dravelune keys", "", true, true, true, nullptr, "",
                        "\tset keys {"},
            damage_case{"StampDeleted", "nft delete set ip dravelune stamp", "", true, true, true, nullptr, "",
                        "\tset stamp {"},
            // A table loaded back without its comment is ours by its rules' mark, and given it again.
            damage_case{"TableWithoutItsComment", reloaded("/^\\tcomment /d"), "dravelune {\n\tset keys {", true, true,
                        true, nullptr},
            damage_case{"ForeignCounter", "nft add counter ip dravelune intruder", "counter intruder", true, true, true,
                        nullptr},
            damage_case{"ForeignQuota", "nft add quota ip dravelune intruder '{ over 1 mbytes; }'", "quota intruder",
                        true, true, true, nullptr},
            damage_case{"RuleAppendedToOurChain", "nft add rule ip dravelune output tcp dport 9999 drop", "dport 9999",
                        true, true, true, nullptr},
            // Elements in every set an entry has, that make no entry.
            damage_case{"ElementsOfRemotePort0",
                        "nft add element ip dravelune keys '{ 6 . 1.2.3.4 . 80 }'; "
                        "nft add element ip dravelune exact '{ 6 . 1.2.3.4 . 80 : 5.6.7.8 }'; "
                        "nft add element ip dravelune exact_port '{ 6 . 1.2.3.4 . 80 : 0 }'; "
                        "nft add element ip dravelune exact_flows '{ 5.6.7.8 . 0 . 6 . 1.2.3.4 . 80 }'",
                        "5.6.7.8", false, true, true, "exact", "1.2.3.4/80"},
            // An entry's key in keys, and elements of it in the maps whose local port's padding no packet has.
            damage_case{"ElementsOfAPaddedLocalPort", NFT_PADDED, "10.9.9.9 . 5003", false, true, true, "exact",
                        "10.9.9.9/5003"},
            damage_case{"ExactElementsOfLocalAddress0",
                        "nft add element ip dravelune keys '{ 6 . 0.0.0.0 . 80 }'; "
                        "nft add element ip dravelune exact '{ 6 . 0.0.0.0 . 80 : 5.6.7.8 }'; "
                        "nft add element ip dravelune exact_port '{ 6 . 0.0.0.0 . 80 : 90 }'; "
                        "nft add element ip dravelune exact_flows '{ 5.6.7.8 . 90 . 6 . 0.0.0.0 . 80 }'",
                        "5.6.7.8", false, true, true, "exact", "0.0.0.0/80"}),
        ::testing::Values(repair::add, repair::restore)),
    hostile_name);

// Only a restore reads every element of an intact structure, and so finds a catch-all element; until
// then it takes every connection to this host's addresses.
INSTANTIATE_TEST_SUITE_P(NetfilterCatchAll, HostileTable,
                         ::testing::Combine(::testing::Values(damage_case{
                                                "CatchAllElementInTheExactMap",
                                                "nft add element ip dravelune exact '{ * : 5.6.7.8 }'; "
                                                "nft add element ip dravelune exact_port '{ * : 90 }'",
                                                "5.6.7.8", false, true, true, "exact"}),
                                            ::testing::Values(repair::restore)),
                         hostile_name);

class ForgedStamp : public NetfilterNamespace {};

// A neighbour's transaction that puts a key in "keys" alone and stamps the table with the generation
// it makes, as the store's own change would: an add of that key finds the sets disagree, repairs
// them and succeeds.
TEST_F(ForgedStamp, KeyThatOnlyKeysHoldsDoesNotRefuseItsAdd)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    int status = -1;
    const std::string forged =
        shell("g=$(( $(" NFT_GENERATION ") + 1 )); "
              "stamp=$(printf '0x%02x%02x%02x%02x' $((g & 255)) $((g >> 8 & 255)) $((g >> 16 & 255)) $((g >> 24)));"
              "printf 'add element ip dravelune keys { 6 . 1.2.3.4 . 80 }\\n"
              "add element ip dravelune stamp { %s }\\n' $stamp | nft -f - && [ $(" NFT_GENERATION ") = $g ] && "
              "nft list set ip dravelune keys",
              &status);
    ASSERT_EQ(status, 0) << "the stamp was not forged";
    ASSERT_NE(forged.find("1.2.3.4 . 80"), std::string::npos) << forged;

    const run_result added = run({"-A", "-t", "1.2.3.4/80", "-R", "5.6.7.8/90"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(run_program("velkorn-save", {}).out,
              save_header + "tcp 1.2.3.4/80 5.6.7.8/90\ntcp 10.9.9.9/5000 10.9.9.9/6000\n");
}

class EarlierLayout : public NetfilterNamespace {
protected:
    // The table of an earlier layout, holding these two entries with their counts, is listed as
    // damaged; the next add lays it as now, keeping both: the table as nft then lists it.
    std::string laid_again_by_an_add(const std::string &exact, const std::string &wildcard)
    {
        EXPECT_EQ(listing(), listing_header + exact + wildcard + forwarding_off + damaged_rules);
        const run_result added = run({"-A", "-t", "10.9.9.9/5001", "-R", "10.9.9.9/6000"});
        EXPECT_EQ(added.status, 0) << added.err;
        EXPECT_EQ(listing(), listing_header + exact + line("tcp", "10.9.9.9/5001", "10.9.9.9/6000", 0) + wildcard +
                                 forwarding_off);
        return shell(list_table);
    }
};

// A table laid by an earlier velkorn, whose maps held the remote's address and port together and
// whose wildcard flows had a set of their own, as its `nft list ruleset` printed it.
const char earlier_table[] = R"(table ip dravelune {
	comment "velkorn forwarding table"
	set keys {
		type inet_proto . ipv4_addr . inet_service
		size 16384
		elements = { udp . 0.0.0.0 . 53, tcp . 10.9.9.9 . 5000 }
	}
	map exact {
		type inet_proto . ipv4_addr . inet_service : ipv4_addr . inet_service
		size 16384
		counter
		elements = { tcp . 10.9.9.9 . 5000 counter packets 3 bytes 180 : 10.9.9.9 . 6000 }
	}
	map wildcard {
		type inet_proto . inet_service : ipv4_addr . inet_service
		size 16384
		counter
		elements = { udp . 53 counter packets 2 bytes 100 : 10.1.1.2 . 5353 }
	}
	set exact_flows {
		type ipv4_addr . inet_service . inet_proto . ipv4_addr . inet_service
		size 16384
		elements = { 10.9.9.9 . 6000 . tcp . 10.9.9.9 . 5000 }
	}
	set wildcard_flows {
		type ipv4_addr . inet_service . inet_proto . inet_service
		size 16384
		elements = { 10.1.1.2 . 5353 . udp . 53 }
	}
	set stamp {
		type mark
	}
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		fib daddr type local dnat ip to meta l4proto . ip daddr . th dport map @exact
		fib daddr type local ip daddr != 127.0.0.0/8 dnat ip to meta l4proto . th dport map @wildcard
	}
	chain output {
		type nat hook output priority -100; policy accept;
		fib daddr type local dnat ip to meta l4proto . ip daddr . th dport map @exact
		fib daddr type local ip daddr != 127.0.0.0/8 dnat ip to meta l4proto . th dport map @wildcard
	}
	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		oifname "lo" accept
		ct status dnat ip daddr . tcp dport . meta l4proto . ct original ip daddr . ct original proto-dst @exact_flows masquerade
		ct status dnat ip daddr . udp dport . meta l4proto . ct original ip daddr . ct original proto-dst @exact_flows masquerade
		ct status dnat ip daddr . tcp dport . meta l4proto . ct original proto-dst @wildcard_flows masquerade
		ct status dnat ip daddr . udp dport . meta l4proto . ct original proto-dst @wildcard_flows masquerade
	}
}
)";

// Such a table reads as one whose rules are damaged, its entries and counts listed; the next change
// lays the table as now, with those entries and counts.
TEST_F(EarlierLayout, NextAddLaysTheTableAsNowKeepingItsEntriesAndCounts)
{
    const std::string file = ::testing::TempDir() + "velkorn-earlier-" + std::to_string(getpid());
    std::ofstream(file) << earlier_table;
    int status = -1;
    shell("nft -f " + quoted(file), &status);
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << "the earlier table was not laid";
    const std::string after = laid_again_by_an_add(line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 3),
                                                   line("udp", "0.0.0.0/53", "10.1.1.2/5353", 2));
    EXPECT_EQ(after.find("wildcard_flows"), std::string::npos) << after;
    EXPECT_NE(after.find("map exact_port {"), std::string::npos) << after;
    EXPECT_EQ(run_program("velkorn-save", {}).out,
              save_header +
                  "tcp 10.9.9.9/5000 10.9.9.9/6000\ntcp 10.9.9.9/5001 10.9.9.9/6000\nudp 0.0.0.0/53 10.1.1.2/5353\n");
}

// The layout before the resets of removed entries: no input chain, no sets of removed keys. It reads
// as damaged, its entries and counts listed, and the next change lays it as now with them.
TEST_F(EarlierLayout, WithoutTheResetsIsLaidAgainWithThemKeepingEntriesAndCounts)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
    ASSERT_EQ(run({"-A", "-u", "0.0.0.0/53", "-R", "10.1.1.2/5353"}).status, 0);
    shell("(: <>/dev/tcp/10.9.9.9/5000) 2>/dev/null; echo x >/dev/udp/10.9.9.9/53");
    int status = -1;
    shell("set -e; nft delete chain ip dravelune input; nft delete set ip dravelune removed; "
          "nft delete set ip dravelune removed_wildcard",
          &status);
    ASSERT_EQ(status, 0) << "the earlier layout was not made";
    const std::string after = laid_again_by_an_add(line("tcp", "10.9.9.9/5000", "10.9.9.9/6000", 1),
                                                   line("udp", "0.0.0.0/53", "10.1.1.2/5353", 1));
    EXPECT_NE(after.find("\tchain input {"), std::string::npos) << after;
    EXPECT_NE(after.find("\tset removed_wildcard {"), std::string::npos) << after;
}

class CatchAllElement : public NetfilterNamespace {};

// A map's catch-all element has no key to delete it by: a restore removes it all the same, whether
// it keeps some of that map's elements or none.
TEST_F(CatchAllElement, IsRemovedByARestoreKeepingSomeOrNoneOfItsMap)
{
    struct catch_all_case {
        const char *map;
        const char *file; // the saved table restored
    };
    const char exact[] = "tcp 10.9.9.9/5000 10.9.9.9/6000\n";
    const char wildcard[] = "tcp 0.0.0.0/5002 10.9.9.9/6000\n";
    const catch_all_case cases[] = {
        {"exact", exact},
        {"exact", wildcard},
        {"wildcard", wildcard},
        {"wildcard", exact},
    };
    const std::string file = ::testing::TempDir() + "velkorn-catch-all-" + std::to_string(getpid());
    for (const auto &c : cases) {
        const std::string what = std::string(c.map) + " map, restoring " + c.file;
        shell("nft delete table ip dravelune");
        ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0) << what;
        ASSERT_EQ(run({"-A", "-t", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0) << what;
        int status = -1;
        shell(std::string("nft add element ip dravelune ") + c.map + " '{ * : 5.6.7.8 }' && " +
                  "nft add element ip dravelune " + c.map + "_port '{ * : 90 }'",
              &status);
        ASSERT_EQ(status, 0) << what;
        std::ofstream(file) << c.file;
        const run_result restored = run_program("velkorn-restore", {file});
        EXPECT_EQ(restored.status, 0) << what << ": " << restored.err;
        EXPECT_EQ(restored.err, "") << what;
        EXPECT_EQ(shell(list_table).find("5.6.7.8"), std::string::npos) << what;
        EXPECT_EQ(run_program("velkorn-save", {}).out, save_header + c.file) << what;
    }
    std::remove(file.c_str());
}

// A table of the same name that another program made, with its own chain and rule: no mark, or a
// comment that is not exactly ours.
const std::string foreign_chain =
    " && nft add chain ip dravelune filter '{ type filter hook input priority 0; policy accept; }' && "
    "nft add rule ip dravelune filter tcp dport 22 counter accept";

struct foreign_case {
    const char *name;
    std::string table;       // the nft command that makes the table
    bool laid_first = false; // run on a table that velkorn laid, which it loads again changed
};

void PrintTo(const foreign_case &c, std::ostream *out)
{
    *out << c.name;
}

const char busy[] = "Device or resource busy";

// The table as nft lists it, changed by the sed script and loaded again in its place.
std::string laid_again(const std::string &sed)
{
    return "f=$(mktemp) && nft list table ip dravelune | sed '" + sed +
           "' > $f && nft delete table ip dravelune && nft -f $f && rm $f";
}

class ForeignTable : public NetfilterNamespace, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(ForeignTable, IsNeverChangedAndEveryRequestOnItIsRefusedBusy)
{
    if (GetParam().laid_first) {
        ASSERT_EQ(run({"-A", "-t", "10.9.9.9/5000", "-R", "10.9.9.9/6000"}).status, 0);
        ASSERT_EQ(run({"-A", "-u", "0.0.0.0/5002", "-R", "10.9.9.9/6000"}).status, 0);
    }
    int status = -1;
    shell(GetParam().table + foreign_chain, &status);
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

INSTANTIATE_TEST_SUITE_P(
    Netfilter, ForeignTable,
    ::testing::Values(
        foreign_case{"WithoutAComment", "nft add table ip dravelune"},
        foreign_case{"WithAnotherComment", "nft add table ip dravelune '{ comment \"firewall\"; }'"},
        foreign_case{"WithACommentThatOurMarkBegins",
                     "nft add table ip dravelune '{ comment \"velkorn forwarding table, not\"; }'"},
        foreign_case{"WithTheStartOfOurMark", "nft add table ip dravelune '{ comment \"velkorn forwarding\"; }'"},
        // A table is ours by its comment, or, carrying no user data at all, by its rules' mark: never by
        // its layout alone.
        foreign_case{"OursWithoutAnyComment", laid_again("/^\\tcomment /d; s/ comment \"[^\"]*\"$//"), true},
        foreign_case{"OursWithoutTheTablesCommentAndRulesOfAnother",
                     laid_again("/^\\tcomment /d; s/ comment \"[^\"]*\"$/ comment \"velkorn "
                                "forwarding table, not\"/"),
                     true},
        foreign_case{"OursWithAnotherCommentAndOurRules",
                     laid_again("s/^\\tcomment \"[^\"]*\"$/\\tcomment \"firewall\"/"), true},
        foreign_case{"WithoutACommentAndARuleOfTheStartOfOurMark",
                     "nft add table ip dravelune && nft add chain ip dravelune mine && "
                     "nft add rule ip dravelune mine accept comment '\"velkorn forwarding\"'"}),
    [](const ::testing::TestParamInfo<foreign_case> &info) { return std::string(info.param.name); });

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
                                      "'{ type inet_proto . ipv4_addr . inet_service : ether_addr; }'";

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
        const std::string refusal = "velkorn-restore: the table was not replaced: Message too long\n";
        ASSERT_GE(restored.err.size(), refusal.size()) << restored.err;
        EXPECT_EQ(restored.err.substr(restored.err.size() - refusal.size()), refusal);
        EXPECT_NE(restored.err.find("net.core.wmem_max"), std::string::npos) << restored.err;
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
