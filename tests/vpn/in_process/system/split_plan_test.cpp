#include "vpn/in_process/system/split_plan.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

using Family = text::IpAddress::Family;

TEST(ParseCidr, AcceptsAndNormalises) {
    const struct {
        const char* in;
        const char* out;
        Family family;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1/32", Family::v4},
        {"  10.0.0.0 / 8  ", "10.0.0.0/8", Family::v4},
        {"10.0.0.0/+8", "10.0.0.0/8", Family::v4},
        {"10.0.0.0/08", "10.0.0.0/8", Family::v4},
        {"10.1.2.3/8", "10.1.2.3/8", Family::v4},
        {"0.0.0.0/0", "0.0.0.0/0", Family::v4},
        {"2001:DB8::1", "2001:db8::1/128", Family::v6},
        {"::/0", "::/0", Family::v6},
        {"2001:db8:0:0:0:0:0:1/64", "2001:db8::1/64", Family::v6},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", Family::v6},
        {"\u00a010.0.0.1\u3000", "10.0.0.1/32", Family::v4},
    };
    for (const auto& c : cases) {
        auto r = parse_cidr(c.in);
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(r->text, c.out) << c.in;
        EXPECT_EQ(r->family, c.family) << c.in;
    }
}

TEST(ParseCidr, RefusesMalformedValues) {
    for (const char* in : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/256", "10.0.0.0/+", "10.0.0.0/-",
                           "10.0.0.0/8x", "010.0.0.1", "/8", "2001:db8::/129", "", "   ", "example.com",
                           "10.0.0.0/99999999999999999999", "[::1]", "fe80::1%1", "10.0.0.0/8/8"})
        EXPECT_FALSE(parse_cidr(in).has_value()) << in;
}

SplitPolicy policy(SplitAction def, std::vector<SplitRule> nets, std::vector<SplitApp> apps = {}) {
    return SplitPolicy{def, std::move(nets), std::move(apps)};
}

TEST(BuildSplitPlan, DefaultTunnelKeepsBypassRulesSortedAsTextWithoutDuplicates) {
    auto plan = build_split_plan(policy(SplitAction::Tunnel, {{"9.0.0.1", SplitAction::Bypass},
                                                              {"10.0.0.0/8", SplitAction::Bypass},
                                                              {"10.0.0.0/8 ", SplitAction::Bypass},
                                                              {"192.0.2.1", SplitAction::Tunnel},
                                                              {"example.com", SplitAction::Bypass},
                                                              {"2001:db8::/32", SplitAction::Bypass},
                                                              {"2001:DB8::/32", SplitAction::Bypass}},
                                        {{"C:\\a.exe", SplitAction::Bypass}}));
    EXPECT_EQ(plan.bypass_v4, (std::vector<std::string>{"10.0.0.0/8", "9.0.0.1/32"}));
    EXPECT_EQ(plan.bypass_v6, (std::vector<std::string>{"2001:db8::/32"}));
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
    EXPECT_EQ(plan.tunnel_v4, (std::vector<std::string>{"192.0.2.1/32"}));
    EXPECT_EQ(plan.tunnel_v6, (std::vector<std::string>{"fd00::/8"}));
    EXPECT_TRUE(plan.bypass_v4.empty());
    EXPECT_TRUE(plan.bypass_v6.empty());
    EXPECT_FALSE(plan.tunnel_by_default);
}

TEST(BuildSplitPlan, EmptyPolicyGivesEmptyPlan) {
    EXPECT_EQ(build_split_plan(SplitPolicy{}), SplitPlan{});
}

}  // namespace
}  // namespace qirv::vpn::in_process
