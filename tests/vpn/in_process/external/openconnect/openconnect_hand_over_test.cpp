// The network openconnect hands over, each value read by its whole form and
// merged with the user's split plan.

#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using testing::prefix;
using testing::prefixes;

// openconnect's variables as our script hands them over, merged with the
// user's split plan.
TEST(OpenConnectHandOver, NetworkFromTheValuesAndThePlan) {
    using text::IpAddress;
    // The smallest complete hand-over, plus a netmask. The cases add to it through with(), or
    // spell out their own values where one of these has to be missing.
    const HandedValues base = {{"TUNDEV", "qirv-occ0"},
                               {"VPNGATEWAY", "10.77.0.2"},
                               {"INTERNAL_IP4_ADDRESS", "10.10.0.50"},
                               {"INTERNAL_IP4_NETMASK", "255.255.255.0"}};
    auto with = [&](HandedValues more) {
        HandedValues v = base;
        // insert_or_assign lets a case replace a base value; a plain insert would keep the old
        // one, and the case of another device would still run with qirv-occ0.
        for (auto& [k, x] : more) v.insert_or_assign(k, x);
        return v;
    };
    HandedNetwork plain;
    plain.device = "qirv-occ0";
    plain.set_up_device = true;
    plain.address4 = text::IpAddressWithLength{IpAddress::v4(10, 10, 0, 50), 24};
    plain.servers = {IpAddress::v4(10, 77, 0, 2)};
    plain.all_v4 = true;
    // Changes a copy of plain, so each case states only how its network differs. It refers to
    // plain, which therefore has to be filled in before the first call.
    auto expect = [&](auto change) {
        HandedNetwork n = plain;
        change(n);
        return n;
    };

    SplitPlan exclude;  // the user's exclude mode, bypassing two networks
    exclude.bypass_v4 = prefixes({"192.168.0.0/16"});
    exclude.bypass_v6 = prefixes({"2001:db8:1::/48"});
    SplitPlan include;
    // Turns the plan round: only the networks listed in it are to enter the tunnel, whatever the
    // server includes.
    include.tunnel_by_default = false;
    include.tunnel_v4 = prefixes({"172.16.0.0/12", "10.20.0.0/16"});
    include.tunnel_v6 = prefixes({"fd10::/16"});

    const HandedValues server_lists = {
        {"CISCO_SPLIT_INC", "2"},           {"CISCO_SPLIT_INC_0_ADDR", "198.51.100.1"},
        {"CISCO_SPLIT_INC_0_MASK", "255.255.255.255"}, {"CISCO_SPLIT_INC_0_MASKLEN", "32"},
        {"CISCO_SPLIT_INC_1_ADDR", "192.0.2.7"}, {"CISCO_SPLIT_INC_1_MASKLEN", "24"},
        {"CISCO_SPLIT_EXC", "1"},           {"CISCO_SPLIT_EXC_0_ADDR", "198.51.100.128"},
        {"CISCO_SPLIT_EXC_0_MASK", "255.255.255.128"},
        {"CISCO_IPV6_SPLIT_EXC", "1"},      {"CISCO_IPV6_SPLIT_EXC_0_ADDR", "2001:db8:2::"},
        {"CISCO_IPV6_SPLIT_EXC_0_MASKLEN", "48"}};

    // A case with a network expects exactly that network; one without expects a refusal whose
    // message equals `refused`.
    struct Case {
        const char* what;
        HandedValues values;
        SplitPlan plan;
        std::optional<HandedNetwork> network;
        std::string refused;
    };
    const std::string not_address = "openconnect handed over a network that is not an address";
    // The table's case sends a count one past the limit and none of its networks, yet expects this
    // message and not the one for a bad address: the count has to be judged before any network is
    // looked up.
    const std::string too_many = "openconnect handed over more routes than the daemon takes";
    // The case with "+1" has its one network in full, so the sign alone must cause the refusal.
    const std::string not_count = "openconnect handed over a route count that is not a number";
    // Also the answer when no device was handed over at all.
    const std::string not_ours = "openconnect handed over a device that is not the one named for it";
    // The two cases that use `include` with malformed server includes show that these are still
    // checked and refused, even though that plan would not use them.
    const std::vector<Case> cases = {
        {"all of IPv4 without lists", base, SplitPlan{}, plain, ""},
        {"everything else openconnect hands over",
         with({{"INTERNAL_IP4_MTU", "1400"},
               {"INTERNAL_IP4_DNS", "10.10.0.1  10.10.0.2"},
               {"INTERNAL_IP6_DNS", "fd00::1"},
               {"INTERNAL_IP6_NETMASK", "fd00::5/64"},
               {"INTERNAL_IP6_ADDRESS", "fd00::5"},
               {"CISCO_DEF_DOMAIN", "corp.example lab.corp.example"}}),
         SplitPlan{},
         expect([](HandedNetwork& n) {
             n.mtu = 1400;
             // The IPv4 servers come first, then the IPv6 one. The input has two blanks between
             // the IPv4 addresses, which must not produce an empty entry.
             n.dns = {IpAddress::v4(10, 10, 0, 1), IpAddress::v4(10, 10, 0, 2), *text::parse_ip("fd00::1")};
             // INTERNAL_IP6_NETMASK carries address and length together, "fd00::5/64", and it is
             // the source of the 64 here; INTERNAL_IP6_ADDRESS has no length.
             n.address6 = text::IpAddressWithLength{*text::parse_ip("fd00::5"), 64};
             n.all_v6 = true;
             n.domains = {"corp.example", "lab.corp.example"};
         }),
         ""},
        {"an IPv6 address alone is a host's",
         with({{"INTERNAL_IP6_ADDRESS", "fd00::5"}, {"INTERNAL_IP4_NETMASK", ""}}), SplitPlan{},
         expect([](HandedNetwork& n) {
             // An empty netmask counts as none, so the address stands for a single host: 32 for
             // IPv4, as 128 is for IPv6 below.
             n.address4->length = 32;
             n.address6 = text::IpAddressWithLength{*text::parse_ip("fd00::5"), 128};
             n.all_v6 = true;
         }),
         ""},
        {"exclude mode: the server's includes, its excludes and the user's bypass", with(server_lists), exclude,
         expect([&](HandedNetwork& n) {
             n.all_v4 = false;
             n.into_tunnel = prefixes({"198.51.100.1/32", "192.0.2.0/24", "10.10.0.0/24"});
             // The order is part of the comparison: the server's IPv4 excludes, its IPv6 ones,
             // then the user's in the same way. The IPv6 networks are listed although no IPv6
             // address was handed over.
             n.around_tunnel = prefixes({"198.51.100.128/25", "2001:db8:2::/48", "192.168.0.0/16", "2001:db8:1::/48"});
         }),
         ""},
        {"include mode: the user's networks alone go in", with(server_lists), include,
         expect([&](HandedNetwork& n) {
             n.all_v4 = false;
             n.into_tunnel = prefixes({"172.16.0.0/12", "10.20.0.0/16", "fd10::/16"});
             // The server's excludes still hold in include mode.
             n.around_tunnel = prefixes({"198.51.100.128/25", "2001:db8:2::/48"});
         }),
         ""},
        {"an include of no length is all of the family, unforwardable excludes are left out",
         with({{"CISCO_SPLIT_INC", "1"}, {"CISCO_SPLIT_INC_0_ADDR", "0.0.0.0"}, {"CISCO_SPLIT_INC_0_MASKLEN", "0"},
               {"CISCO_SPLIT_EXC", "4"}, {"CISCO_SPLIT_EXC_0_ADDR", "127.0.0.0"}, {"CISCO_SPLIT_EXC_0_MASKLEN", "8"},
               {"CISCO_SPLIT_EXC_1_ADDR", "169.254.1.0"}, {"CISCO_SPLIT_EXC_1_MASKLEN", "24"},
               {"CISCO_SPLIT_EXC_2_ADDR", "0.0.0.0"}, {"CISCO_SPLIT_EXC_2_MASKLEN", "0"},
               {"CISCO_SPLIT_EXC_3_ADDR", "203.0.113.0"}, {"CISCO_SPLIT_EXC_3_MASKLEN", "24"}}),
         SplitPlan{},
         expect([&](HandedNetwork& n) {
             n.into_tunnel = prefixes({"10.10.0.0/24"});
             // Of the four excludes, loopback, link-local and the whole of IPv4 are dropped
             // without refusing the connect, which leaves the last.
             n.around_tunnel = prefixes({"203.0.113.0/24"});
         }),
         ""},
        {"an empty count is no list", with({{"CISCO_SPLIT_INC", "0"}}), SplitPlan{}, plain, ""},
        // What is refused, whatever the plan.
        {"another device", with({{"TUNDEV", "eth0"}}), SplitPlan{}, std::nullopt, not_ours},
        {"no device", HandedValues{{"VPNGATEWAY", "10.77.0.2"}, {"INTERNAL_IP4_ADDRESS", "10.10.0.50"}}, SplitPlan{},
         std::nullopt, not_ours},
        {"no gateway", HandedValues{{"TUNDEV", "qirv-occ0"}, {"INTERNAL_IP4_ADDRESS", "10.10.0.50"}}, SplitPlan{},
         std::nullopt, "openconnect handed over no gateway address"},
        {"no address", HandedValues{{"TUNDEV", "qirv-occ0"}, {"VPNGATEWAY", "10.77.0.2"}}, SplitPlan{}, std::nullopt,
         "openconnect handed over no tunnel address"},
        {"a gateway with a blank", with({{"VPNGATEWAY", "10.77.0.2 "}}), SplitPlan{}, std::nullopt, not_address},
        {"a host name as gateway", with({{"VPNGATEWAY", "vpn.example"}}), SplitPlan{}, std::nullopt, not_address},
        {"an IPv6 address as the IPv4 one", with({{"INTERNAL_IP4_ADDRESS", "fd00::5"}}), SplitPlan{}, std::nullopt,
         not_address},
        {"a netmask with a gap", with({{"INTERNAL_IP4_NETMASK", "255.0.255.0"}}), SplitPlan{}, std::nullopt,
         not_address},
        {"a netmask of nothing", with({{"INTERNAL_IP4_NETMASK", "0.0.0.0"}}), SplitPlan{}, std::nullopt, not_address},
        {"an IPv6 netmask without a length", with({{"INTERNAL_IP6_NETMASK", "fd00::5"}}), SplitPlan{}, std::nullopt,
         not_address},
        {"an IPv6 netmask too long", with({{"INTERNAL_IP6_NETMASK", "fd00::5/129"}}), SplitPlan{}, std::nullopt,
         not_address},
        {"an MTU too small", with({{"INTERNAL_IP4_MTU", "100"}}), SplitPlan{}, std::nullopt,
         "openconnect handed over an MTU out of range"},
        {"an MTU with a sign", with({{"INTERNAL_IP4_MTU", "+1400"}}), SplitPlan{}, std::nullopt,
         "openconnect handed over an MTU out of range"},
        {"a name server that is a command", with({{"INTERNAL_IP4_DNS", "10.10.0.1 $(reboot)"}}), SplitPlan{},
         std::nullopt, not_address},
        {"an IPv6 name server among IPv4 ones", with({{"INTERNAL_IP4_DNS", "fd00::1"}}), SplitPlan{}, std::nullopt,
         not_address},
        {"seventeen name servers",
         with({{"INTERNAL_IP4_DNS", "1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 1.1.1.9 "
                                    "1.1.1.10 1.1.1.11 1.1.1.12 1.1.1.13 1.1.1.14 1.1.1.15 1.1.1.16 1.1.1.17"}}),
         SplitPlan{}, std::nullopt, "openconnect handed over too many name servers"},
        // A search domain of another form is left out (with a warning), not refused.
        {"a domain with a slash", with({{"CISCO_DEF_DOMAIN", "corp.example/x"}}), SplitPlan{}, plain, ""},
        {"domains once, in order, a malformed one left out",
         with({{"CISCO_DEF_DOMAIN", "corp.example -x Corp.Example lab.corp.example"}}), SplitPlan{},
         expect([](HandedNetwork& n) { n.domains = {"corp.example", "lab.corp.example"}; }), ""},
        {"a count that is no number", with({{"CISCO_SPLIT_EXC", "1;x"}}), SplitPlan{}, std::nullopt, not_count},
        {"a count with a sign", with({{"CISCO_SPLIT_INC", "+1"}, {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"},
                                      {"CISCO_SPLIT_INC_0_MASKLEN", "8"}}),
         SplitPlan{}, std::nullopt, not_count},
        {"a count without its networks", with({{"CISCO_SPLIT_INC", "2"}, {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"},
                                               {"CISCO_SPLIT_INC_0_MASKLEN", "8"}}),
         SplitPlan{}, std::nullopt, not_address},
        {"more routes than taken", with({{"CISCO_SPLIT_EXC", std::to_string(MAX_HANDED_ROUTES + 1)}}), SplitPlan{},
         std::nullopt, too_many},
        {"a mask and a length that differ",
         with({{"CISCO_SPLIT_EXC", "1"}, {"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_EXC_0_MASK", "255.0.0.0"},
               {"CISCO_SPLIT_EXC_0_MASKLEN", "16"}}),
         SplitPlan{}, std::nullopt, not_address},
        {"a network without a length", with({{"CISCO_SPLIT_EXC", "1"}, {"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"}}),
         SplitPlan{}, std::nullopt, not_address},
        {"an IPv4 network in the IPv6 list",
         with({{"CISCO_IPV6_SPLIT_INC", "1"}, {"CISCO_IPV6_SPLIT_INC_0_ADDR", "10.0.0.0"},
               {"CISCO_IPV6_SPLIT_INC_0_MASKLEN", "8"}}),
         include, std::nullopt, not_address},
        {"a network with a length in it",
         with({{"CISCO_SPLIT_INC", "1"}, {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0/8"}, {"CISCO_SPLIT_INC_0_MASKLEN", "8"}}),
         include, std::nullopt, not_address},
        {"a length past the family's", with({{"CISCO_SPLIT_INC", "1"}, {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"},
                                             {"CISCO_SPLIT_INC_0_MASKLEN", "33"}}),
         SplitPlan{}, std::nullopt, not_address},
    };
    for (const auto& c : cases) {
        auto got = openconnect_handed_network(c.values, "qirv-occ0", c.plan);
        if (c.network) {
            // An ASSERT, because the next line dereferences the result; a failure here ends the
            // test and the remaining cases do not run.
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, *c.network) << c.what;
        } else {
            // The placeholder text turns an unexpected success into a readable mismatch and avoids
            // asking a successful result for its error.
            EXPECT_EQ(got ? std::string("a network") : got.error().message, c.refused) << c.what;
        }
    }

    // At most MAX_HANDED_ROUTES of each kind, the user's counted in.
    HandedValues many = base;
    // Just over half the limit, so one such list fits and two never do: for an even limit, twice
    // this is the limit plus 2, for an odd one the limit plus 1.
    const std::size_t half = MAX_HANDED_ROUTES / 2 + 1;
    many["CISCO_SPLIT_EXC"] = std::to_string(half);
    SplitPlan bypass;
    for (std::size_t i = 0; i < half; ++i) {
        const std::string key = "CISCO_SPLIT_EXC_" + std::to_string(i) + "_";
        // Index 300 gives 10.1.44.0. The second octet stays valid only up to index 65535, so a
        // much larger MAX_HANDED_ROUTES would need another scheme.
        const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
        many[key + "ADDR"] = net;
        many[key + "MASKLEN"] = "24";
        // The user's networks start with 11 and the server's with 10, so none occurs twice and the
        // sum is over the limit however duplicates are treated.
        bypass.bypass_v4.push_back(prefix("11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
    }
    // The control: the server's list alone is accepted, so the refusal below can only come from
    // the user's networks added to it.
    auto full = openconnect_handed_network(many, "qirv-occ0", SplitPlan{});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->around_tunnel.size(), half);
    auto over = openconnect_handed_network(many, "qirv-occ0", bypass);
    EXPECT_EQ(over ? std::string("a network") : over.error().message, too_many);
}

}  // namespace
}  // namespace qirv::vpn::in_process
