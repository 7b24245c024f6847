/*
 * Checks how the rules of a split policy, typed as text, become per-family lists of networks.
 * split_rule_network turns one text into a network or nothing, and build_split_plan groups the
 * networks by action and address family. Rules that repeat the default action are dropped, since
 * they would change nothing: in these cases a default of Tunnel leaves bypass lists, and a default
 * of Bypass leaves tunnel lists.
 */
#include "vpn/in_process/system/split_plan.h"

#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

using testing::prefixes;

// A rule names a network as the user types it; anything else is a domain
// rule or nothing (text::parse_ip_prefix has the whole table).
TEST(SplitRuleNetwork, AsTypedWithHostBitsCleared) {
    EXPECT_EQ(split_rule_network("  10.1.2.3 / +8 ")->to_string(), "10.0.0.0/8");
    EXPECT_EQ(split_rule_network("2001:DB8::1")->to_string(), "2001:db8::1/128");
    for (const char* in : {"example.com", "", "   ", "10.0.0.0/33", "10.0.0.0/8/8", "[::1]"})
        EXPECT_FALSE(split_rule_network(in)) << in;
}

SplitPolicy policy(SplitAction def, std::vector<SplitRule> nets, std::vector<SplitApp> apps = {}) {
    return SplitPolicy{def, std::move(nets), std::move(apps)};
}

TEST(BuildSplitPlan, DefaultTunnelKeepsBypassRulesSortedWithoutDuplicates) {
    auto plan = build_split_plan(policy(SplitAction::Tunnel, {{"10.0.0.0/8", SplitAction::Bypass},
                                                              {"9.0.0.1", SplitAction::Bypass},
                                                              {"10.0.0.0/8 ", SplitAction::Bypass},
                                                              {"10.1.2.3/8", SplitAction::Bypass},
                                                              {"10.0.0.0/7", SplitAction::Bypass},
                                                              {"192.0.2.1", SplitAction::Tunnel},
                                                              {"example.com", SplitAction::Bypass},
                                                              {"2001:db8::/32", SplitAction::Bypass},
                                                              {"2001:DB8::/32", SplitAction::Bypass}},
                                        {{"C:\\a.exe", SplitAction::Bypass}}));
    EXPECT_EQ(plan.bypass_v4, prefixes({"9.0.0.1/32", "10.0.0.0/7", "10.0.0.0/8"}));
    EXPECT_EQ(plan.bypass_v6, prefixes({"2001:db8::/32"}));
    EXPECT_TRUE(plan.tunnel_v4.empty());
    EXPECT_TRUE(plan.tunnel_v6.empty());
    EXPECT_TRUE(plan.tunnel_by_default);
    EXPECT_EQ(plan.apps, (std::vector<SplitApp>{{"C:\\a.exe", SplitAction::Bypass}}));
}

TEST(BuildSplitPlan, DefaultBypassKeepsTunnelRules) {
    auto plan = build_split_plan(policy(SplitAction::Bypass, {{"192.0.2.1", SplitAction::Tunnel},
                                                              {"192.0.2.1/32", SplitAction::Tunnel},
                                                              {"198.51.100.0/24", SplitAction::Bypass},
                                                              {"fd00::/8", SplitAction::Tunnel}}));
    EXPECT_EQ(plan.tunnel_v4, prefixes({"192.0.2.1/32"}));
    EXPECT_EQ(plan.tunnel_v6, prefixes({"fd00::/8"}));
    EXPECT_TRUE(plan.bypass_v4.empty());
    EXPECT_TRUE(plan.bypass_v6.empty());
    EXPECT_FALSE(plan.tunnel_by_default);
}

TEST(BuildSplitPlan, EmptyPolicyGivesEmptyPlan) {
    EXPECT_EQ(build_split_plan(SplitPolicy{}), SplitPlan{});
}

}  // namespace
}  // namespace qirv::vpn::in_process
