/*
 * Checks how host names in a split policy become address rules. The names are picked out of the
 * policy's nets, cut down to the bare host and looked up through a HostResolver, and the addresses
 * found are added as rules with the action of their domain. FakeResolver answers from a table and
 * notes the hosts it was asked for, while one test uses the system's own resolver. The lookups are
 * coroutines, which block_on of a Runtime drives to their end.
 */
#include "vpn/in_process/system/domains.h"

#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"
#include "runtime/runtime.h"
#include "vpn/in_process/system/split_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace qirv::vpn::in_process {
namespace {

using testing::LogCapture;

// Addresses, networks and blank entries are dropped. The rest keeps its order and its text, blanks
// and URL parts included; cutting it down is left to normalize_domain_rule.
TEST(DomainRules, CollectKeepsHostNamesAsStored) {
    std::vector<SplitRule> rules = {{"10.0.0.0/8", SplitAction::Bypass},
                                    {" example.com ", SplitAction::Bypass},
                                    {"   ", SplitAction::Bypass},
                                    {"", SplitAction::Tunnel},
                                    {"2001:db8::1", SplitAction::Tunnel},
                                    {"https://Mail.Example.org/x", SplitAction::Tunnel}};
    EXPECT_EQ(collect_domain_rules(rules),
              (std::vector<SplitRule>{{" example.com ", SplitAction::Bypass},
                                      {"https://Mail.Example.org/x", SplitAction::Tunnel}}));
}

TEST(DomainRules, NormaliseTakesTheHostOfAUrl) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://user:pw@Mail.Example.COM:8443/path/x?q=1#frag", "Mail.Example.COM"},
        {"example.com:443", "example.com"},
        {"  example.com  ", "example.com"},
        {"[2001:db8::1]", "2001:db8::1"},
        // Only brackets at the ends go: with a port the text stays unusable.
        {"http://[2001:db8::1]:8080/", "2001:db8::1]:8080"},
        {"a@b@host.test", "host.test"},
        {"https://", ""},
        {"host.test?x", "host.test"},
        {"host.test#x", "host.test"},
        {"a:b:c", "a:b:c"},
        {"[[x]]", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_domain_rule(c.in), c.out) << c.in;
}

TEST(DomainRules, LookupOfLocalNamesIsSortedAndUnique) {
    rt::Runtime runtime(1, 1);
    auto lookup = [&](std::string host) { return runtime.block_on(host_addresses(system_resolver(), std::move(host))); };
    auto v4 = lookup("127.0.0.1");
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(v4[0].to_string(), "127.0.0.1");
    EXPECT_TRUE(lookup("").empty());
    // The .invalid domain is reserved, so no such name exists. A failed lookup comes back as an
    // empty list and not as an error.
    EXPECT_TRUE(lookup("no-such-host.invalid").empty());
    auto both = lookup("::1");
    ASSERT_EQ(both.size(), 1u);
    EXPECT_TRUE(both[0].is_v6());
}

// Answers a host (any port) from a table, every address twice.
struct FakeResolver final : HostResolver {
    std::map<std::string, std::vector<std::string>> table;
    std::vector<std::string> asked;
    std::mutex mu;

    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        // The lock can be held through the whole body because the coroutine does not wait anywhere
        // before co_return.
        std::lock_guard lock(mu);
        // Cuts at the last colon, so colons inside the host stay. A host that is not in the table
        // gives an empty list as a success.
        const std::string host = host_port.substr(0, host_port.rfind(':'));
        asked.push_back(host);
        std::vector<text::SocketAddress> out;
        if (auto it = table.find(host); it != table.end())
            for (int twice = 0; twice < 2; ++twice)
                for (const auto& a : it->second) out.push_back({text::parse_ip(a).value(), 0, 0});
        co_return out;
    }
};

TEST(DomainRules, ResolvedAddressesBecomeRulesOfTheDomainsAction) {
    auto dns = std::make_shared<FakeResolver>();
    dns->table["bank.test"] = {"192.0.2.7", "2001:db8::7"};
    dns->table["same.test"] = {"198.51.100.1"};
    SplitPolicy in{SplitAction::Tunnel,
                   {{"https://bank.test/login", SplitAction::Bypass},
                    {"203.0.113.0/24", SplitAction::Bypass},
                    {"gone.test", SplitAction::Bypass},
                    {"same.test", SplitAction::Tunnel}},
                   {{"C:\\x.exe", SplitAction::Bypass}}};
    LogCapture logs;
    rt::Runtime runtime(1, 1);
    SplitPolicy out = runtime.block_on(resolve_domain_rules(in, dns));

    EXPECT_EQ(dns->asked, (std::vector<std::string>{"bank.test", "gone.test", "same.test"}));
    // The domain entries stay in nets, and the addresses follow after all the rules that were
    // there, in the order of their domains. gone.test adds nothing and does not stop same.test
    // from being looked up.
    std::vector<SplitRule> expected = in.nets;
    expected.push_back({"192.0.2.7", SplitAction::Bypass});
    expected.push_back({"2001:db8::7", SplitAction::Bypass});
    expected.push_back({"198.51.100.1", SplitAction::Tunnel});
    EXPECT_EQ(out.nets, expected);
    EXPECT_EQ(out.apps, in.apps);
    EXPECT_EQ(out.default_action, SplitAction::Tunnel);
    // The domain is logged as stored, not as looked up. FakeResolver gives four addresses for
    // bank.test, and the count of 2 shows that repeats are removed first.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "INFO  VPN: domain split — 'https://bank.test/login' -> 2 addr(s) [192.0.2.7, 2001:db8::7] [Bypass]",
                  "WARN  VPN: domain split — 'gone.test' resolved to no addresses (skipped this connect)",
                  "INFO  VPN: domain split — 'same.test' -> 1 addr(s) [198.51.100.1] [Tunnel]"}));

    // In the plan the domain's addresses land as host entries; the rule of the
    // default action is dropped there.
    auto plan = build_split_plan(out);
    EXPECT_EQ(plan.bypass_v4, testing::prefixes({"192.0.2.7/32", "203.0.113.0/24"}));
    EXPECT_EQ(plan.bypass_v6, testing::prefixes({"2001:db8::7/128"}));
    EXPECT_TRUE(plan.tunnel_v4.empty());
}

// The whole policy is compared, and the resolver must not be asked, so a policy of plain networks
// costs no lookup.
TEST(DomainRules, PolicyWithoutDomainsIsReturnedAsItIs) {
    auto dns = std::make_shared<FakeResolver>();
    SplitPolicy in{SplitAction::Bypass, {{"10.0.0.0/8", SplitAction::Tunnel}}, {}};
    rt::Runtime runtime(1, 1);
    EXPECT_EQ(runtime.block_on(resolve_domain_rules(in, dns)), in);
    EXPECT_TRUE(dns->asked.empty());
}

}  // namespace
}  // namespace qirv::vpn::in_process
