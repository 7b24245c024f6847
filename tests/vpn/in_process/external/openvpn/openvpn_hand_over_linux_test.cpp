// openvpn's hand-over: our route-up script run by /bin/sh against hostile
// values, and the judge turning what it hands over (with openvpn's own
// PUSH_REPLY lines) into the network the engine sets up, or a refusal.

#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openvpn/openvpn_output.h"

#include "vpn/in_process/external/run_sh.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::prefix;

// Builds the values openvpn gives its route-up script, turns them into marked lines and feeds
// these to an OpenVpnJudge. The network or refusal that arrives with the up line is then compared
// with a hand-written expectation. Some tests run the real script through /bin/sh, the others
// write its lines directly with given(). The sample environment, the push reply and the expected
// network describe one connection, so a change to one needs the others changed too. Push and
// hand-over lines must reach the judge before "Initialization Sequence Completed", which closes
// the hand-over. The last tests call the push and profile functions without a judge.
constexpr const char* MARK = "qirvvpn 00112233445566778899aabbccddeeff";
// The judge is built with this name and real_environment() hands over the same one. A "dev" value
// that differs, or none, refuses the up.
constexpr const char* DEVICE = "qirv-ovpn0";

using testing::lines_of;
using testing::run_sh;

// What openvpn 2.6.14 gave route-up for a server pushing two routes (one
// with net_gateway), redirect-gateway def1, a name server, a domain, an
// IPv6 route and address.
Env real_environment() {
    return {{"dev", DEVICE},
            {"ifconfig_local", "10.9.0.2"},
            {"ifconfig_netmask", "255.255.255.0"},
            {"ifconfig_ipv6_local", "fd00:9::2"},
            {"ifconfig_ipv6_netbits", "64"},
            {"tun_mtu", "1500"},
            {"trusted_ip", "10.66.0.2"},
            {"route_vpn_gateway", "10.9.0.1"},
            {"route_net_gateway", "10.66.0.2"},
            {"route_network_1", "198.51.100.9"},
            {"route_netmask_1", "255.255.255.255"},
            {"route_gateway_1", "10.9.0.1"},
            {"route_network_2", "192.0.2.0"},
            {"route_netmask_2", "255.255.255.0"},
            {"route_gateway_2", "10.66.0.2"},
            {"route_ipv6_network_1", "2001:db8:5::/64"},
            {"route_ipv6_gateway_1", "fd00:9::1"},
            {"foreign_option_1", "dhcp-option DNS 10.9.0.1"},
            {"foreign_option_2", "dhcp-option DOMAIN example.test"},
            {"script_type", "route-up"},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// The redirect-gateway option appears here and nowhere in real_environment(). Tests that leave
// this line out therefore expect all_v4 to be false.
const std::string PUSH_REPLY =
    "PUSH: Received control message: 'PUSH_REPLY,route 198.51.100.9 255.255.255.255,route 192.0.2.0 255.255.255.0 "
    "net_gateway,redirect-gateway def1,dhcp-option DNS 10.9.0.1,dhcp-option DOMAIN example.test,route-ipv6 "
    "2001:db8:5::/64,ifconfig-ipv6 fd00:9::2/64 fd00:9::1,route-gateway 10.9.0.1,topology subnet,ping 10,"
    "ping-restart 60,ifconfig 10.9.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM'";

// The outcome for real_environment() together with PUSH_REPLY. Tests take a fresh copy and edit
// just what their case changes.
HandedNetwork expected_real_network() {
    HandedNetwork n;
    n.device = DEVICE;
    n.servers = {text::IpAddress::v4(10, 66, 0, 2)};
    // Follows from "redirect-gateway def1" in PUSH_REPLY, not from a value of the script's.
    n.all_v4 = true;
    n.into_tunnel = {prefix("198.51.100.9/32"), prefix("2001:db8:5::/64")};
    n.around_tunnel = {prefix("192.0.2.0/24")};
    n.dns = {text::IpAddress::v4(10, 9, 0, 1)};
    n.domains = {"example.test"};
    return n;
}

// The profile's own routing, as the profile reader found it.
struct Profile {
    // Counts before anything pushed: it takes in all of IPv4 without a push, and a pushed !ipv4
    // can still take it out again.
    bool redirect_gateway = false;
    // Makes pushed redirects count for nothing, both those that would add IPv4 and those that
    // would remove it. The profile's own redirect stays in force.
    bool route_nopull = false;
};

// With the defaults the profile routes nothing itself and the plan adds nothing, so the network
// follows from the lines alone. The device is not part of this; the judge takes it as its own
// argument.
OpenVpnHandOver hand_over(Profile profile = {}, SplitPlan plan = {}) {
    OpenVpnHandOver h;
    h.mark = MARK;
    h.redirect_gateway = profile.redirect_gateway;
    h.route_nopull = profile.route_nopull;
    h.plan = std::move(plan);
    return h;
}

// What the judge says at openvpn's "Initialization Sequence Completed" after
// `lines` on standard output: the up report, and the network the up comes
// with or why it is refused.
struct Judged {
    // Read from the judge after the up line has been judged.
    TunnelUp up;
    // Holds either the network or the error, so check it before dereferencing.
    Result<HandedNetwork> handed;
    // Gives nothing on success. One comparison with an expected optional then checks both whether
    // the up was refused and in which words.
    std::optional<std::string> refused() const {
        return handed ? std::nullopt : std::optional<std::string>(handed.error().message);
    }
};

// The network or refusal an up of `judge`'s comes with.
Result<HandedNetwork> up_with(OpenVpnJudge& judge) {
    // The up line uses up the hand-over: a second call without new lines in between gets a
    // refusal, not the same network again.
    auto v = judge.judge("Initialization Sequence Completed");
    EXPECT_TRUE(v.up);
    // An up without any hand-over result becomes an error with wording of this helper's own, so it
    // cannot be mistaken for one of the judge's refusals. A test that expects no result, as for a
    // kept device, has to call the judge directly.
    if (!v.handed) return err("the up came without a hand-over");
    return std::move(*v.handed);
}

Judged judged(const std::vector<std::string>& lines, Profile profile = {}, SplitPlan plan = {}) {
    // A new judge for each call, so no push, hand-over or refusal carries over from one case to
    // the next.
    OpenVpnJudge judge(DEVICE, nullptr, hand_over(profile, std::move(plan)));
    for (const auto& line : lines) {
        const auto v = judge.judge(line);
        // Nothing may be reported before the up line: a network or refusal that came out early
        // would fail here and name the line that caused it.
        EXPECT_FALSE(v.up || v.handed) << line;
    }
    // Kept in a variable so that it runs before judge.tunnel(). Written inside the braces it would
    // run second, because braced initialisers are evaluated from left to right, and the report
    // would be read before the up.
    auto handed = up_with(judge);
    return Judged{judge.tunnel(), std::move(handed)};
}

// The script's lines for `env`, as it prints them.
std::vector<std::string> script_lines(const Env& env) { return lines_of(run_sh(openvpn_route_up_script(MARK), env)); }

// Takes the whole way, from the environment through the real shell script to the judge. Most later
// tests skip the shell and rely on this one to show that the two halves fit together.
TEST(OpenVpnHandOver, TheRealProgramsValuesBecomeTheNetwork) {
    auto lines = script_lines(real_environment());
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The judge takes a hand-over without this closing line as none at all, so the script has to
    // print it after the last value.
    EXPECT_EQ(lines.back(), std::string(MARK) + " end");
    // What openvpn sets up itself, and its gateways into the tunnel, are not
    // handed over.
    for (const auto& line : lines)
        for (const char* unused : {" ifconfig_", " tun_mtu ", " route_vpn_gateway ", " route_ipv6_gateway_"})
            EXPECT_EQ(line.find(unused), std::string::npos) << line;
    // Added by hand, because the script does not print openvpn's own messages. Without it all_v4
    // would be false and the address below unknown.
    lines.insert(lines.begin(), PUSH_REPLY);
    const auto judged_up = judged(lines);
    EXPECT_EQ(judged_up.refused(), std::nullopt);
    ASSERT_TRUE(judged_up.handed);
    EXPECT_EQ(*judged_up.handed, expected_real_network());
    EXPECT_EQ(judged_up.up.device, DEVICE);
    EXPECT_EQ(judged_up.up.address, text::IpAddress::v4(10, 9, 0, 2));
}

// Two stages can refuse. The script reports a value with a line break by its name, and the judge
// refuses a value whose text is not of the form it needs. The expected messages tell which of the
// two acted.
TEST(OpenVpnHandOver, HostileValuesAreHandedOverAsTextAndRefused) {
    // Values the server chose (a pushed dhcp-option is a foreign option as
    // sent): shell text stays text, a line break is refused, and the judge
    // takes nothing of a value that is not of its form (a search domain is
    // left out, the rest refuses the connect).
    struct Case {
        const char* what;
        // A name that real_environment() already has gets its value replaced. Another one, such as
        // foreign_option_3, is added after the two real options.
        std::string name, value;
        const char* refused;  // nothing: left out
    };
    // Printed as it is, this value would take two lines, and the second would read as a genuine
    // hand-over of a route to 0.0.0.0.
    const std::string planted = std::string("10.0.0.0\n") + MARK + " route_network_1 0.0.0.0";
    const std::vector<Case> cases = {
        {"a command substitution", "foreign_option_3", "dhcp-option DNS $(touch /tmp/qirv-ovpn-pwned)", 
         "openvpn handed over a DNS server that is not an address"},
        {"backquotes", "foreign_option_3", "dhcp-option DOMAIN `touch /tmp/qirv-ovpn-pwned`", nullptr},
        {"quotes", "foreign_option_3", "dhcp-option DOMAIN a'b\"c", nullptr},
        {"a line break planting a line of the mark", "foreign_option_3", planted,
         "openvpn's hand-over could not be used: the value of foreign_option_3 holds a line break"},
        {"a carriage return", "trusted_ip", "10.66.0.2\r",
         "openvpn's hand-over could not be used: the value of trusted_ip holds a line break"},
        {"a variable", "route_network_1", "${HOME}", "openvpn handed over a route that is not an address"},
        {"a semicolon", "route_netmask_1", "255.255.255.255;reboot", "openvpn handed over a route that is not an address"},
    };
    for (const auto& c : cases) {
        auto env = real_environment();
        bool replaced = false;
        // Bound by reference so the value changes in place: the entry keeps its position and the
        // name stays unique.
        for (auto& [k, v] : env)
            if (k == c.name) {
                v = c.value;
                replaced = true;
            }
        if (!replaced) env.emplace_back(c.name, c.value);
        const auto lines = script_lines(env);
        ASSERT_FALSE(lines.empty()) << c.what;
        // Holds for refused values too: the script goes on to its end line, so the judge can give
        // the exact reason instead of a missing hand-over.
        EXPECT_EQ(lines.back(), std::string(MARK) + " end") << c.what;
        // One line per value: nothing the value said started a line of its own.
        for (const auto& line : lines) EXPECT_EQ(line.rfind(MARK, 0), 0u) << c.what << ": " << line;
        // Runs without PUSH_REPLY, which is why the expected network below has all_v4 switched
        // off.
        const auto up = judged(lines);
        if (!c.refused) {
            // Of a domain with backquotes or quotes nothing remains: the expected network still
            // has example.test as its one search domain.
            ASSERT_TRUE(up.handed) << c.what << ": " << up.refused().value_or("");
            auto expected = expected_real_network();
            expected.all_v4 = false;  // nothing pushed here
            EXPECT_EQ(*up.handed, expected) << c.what;
            continue;
        }
        // Comparing with a null pointer would not work here; the cases without a message have
        // already left through the continue above.
        EXPECT_EQ(up.refused(), c.refused) << c.what;
        EXPECT_FALSE(up.handed) << c.what;
    }
    // Both the $(...) and the backquote value would create this file if the shell evaluated them.
    // One check after the loop covers both.
    EXPECT_FALSE(fs::exists("/tmp/qirv-ovpn-pwned"));
}

// Shows that the shell script and the judge cope with a large push. The up has to succeed, so
// MAX_HANDED_ROUTES cannot be set below this load without failing here.
TEST(OpenVpnHandOver, TenThousandRoutesAreAllHandedOver) {
    auto env = real_environment();
    // The prefix "route_n" matches route_network_1 and route_netmask_1 but also route_net_gateway,
    // and "route_g" matches the gateways of single routes. The IPv6 route and route_vpn_gateway
    // stay.
    std::erase_if(env, [](const auto& kv) { return kv.first.starts_with("route_n") || kv.first.starts_with("route_g"); });
    // Put back because the prefix above removed it. Without it no route could be told to go around
    // the tunnel, and both counts below would be wrong.
    env.emplace_back("route_net_gateway", "10.66.0.2");
    for (int i = 1; i <= 10000; ++i) {
        const std::string n = std::to_string(i);
        env.emplace_back("route_network_" + n, "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        env.emplace_back("route_netmask_" + n, "255.255.255.255");
        // Odd numbers use the net gateway and go around the tunnel, even ones go in. That makes
        // 5000 of each.
        env.emplace_back("route_gateway_" + n, i % 2 ? "10.66.0.2" : "10.9.0.1");
    }
    const auto lines = script_lines(env);
    const auto up = judged(lines);
    ASSERT_TRUE(up.handed) << up.refused().value_or("");
    EXPECT_EQ(up.handed->around_tunnel.size(), 5000u);
    EXPECT_EQ(up.handed->into_tunnel.size(), 5000u + 1);  // and the IPv6 route
    EXPECT_EQ(up.handed->around_tunnel.back(), prefix("198.18.39.15/32"));
}

// Values as the script hands them over.
std::vector<std::string> given(const Env& env) {
    // Goes past the script and so past its choice of names. Values it would leave out, such as
    // ifconfig_local, tun_mtu or PATH, reach the judge here and must be ignored by it.
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(std::string(MARK) + " " + k + " " + v);
    // Must stay last: the judge counts a hand-over as complete only once this line has come.
    out.push_back(std::string(MARK) + " end");
    return out;
}

// Starts from the real values and changes one thing per case, so a refusal or a changed network
// can be traced to that one value. The lines come from given(), which lets through values the
// script would refuse or drop.
TEST(OpenVpnHandOver, TheJudgeReadsEachValueByItsWholeForm) {
    struct Case {
        const char* what;
        Env changed;  // replaces the real value of the name, or adds it; an empty value removes it
        // Nothing means the network must be accepted; otherwise the exact message is compared.
        std::optional<std::string> refused;
        // Edits a copy of the expected network. Refused cases may leave it empty, but an accepted
        // case has to set it: calling an empty std::function throws.
        std::function<void(HandedNetwork&)> expect = nullptr;
    };
    auto unchanged = [](HandedNetwork&) {};
    const std::vector<Case> cases = {
        {"the real values", {}, std::nullopt, unchanged},
        // A LAN host as the next hop is no way around the tunnel.
        {"a route through a LAN host", {{"route_gateway_2", "192.0.2.77"}}, std::nullopt,
         [](HandedNetwork& n) {
             // Position 1 lies between the first IPv4 route and the IPv6 one, since the IPv4
             // routes are listed together in front.
             n.into_tunnel.insert(n.into_tunnel.begin() + 1, prefix("192.0.2.0/24"));
             n.around_tunnel.clear();
         }},
        {"host bits of a network are cleared", {{"route_network_1", "198.51.100.77"}, {"route_netmask_1", "255.255.255.0"}},
         std::nullopt, [](HandedNetwork& n) { n.into_tunnel[0] = prefix("198.51.100.0/24"); }},
        {"no net_gateway: every route into the tunnel", {{"route_net_gateway", ""}}, std::nullopt,
         [](HandedNetwork& n) {
             n.into_tunnel.insert(n.into_tunnel.begin() + 1, prefix("192.0.2.0/24"));
             n.around_tunnel.clear();
         }},
        {"an IPv6 server", {{"trusted_ip", ""}, {"trusted_ip6", "2001:db8::7"}}, std::nullopt,
         [](HandedNetwork& n) { n.servers = {*text::parse_ip("2001:db8::7")}; }},
        {"other foreign options are left", {{"foreign_option_3", "dhcp-option NTP 10.9.0.1"}, {"foreign_option_4", "block-ipv6"}},
         std::nullopt, unchanged},
        {"a DNS6 server", {{"foreign_option_3", "dhcp-option DNS6 fd00:9::1"}}, std::nullopt,
         [](HandedNetwork& n) { n.dns.push_back(*text::parse_ip("fd00:9::1")); }},
        {"another device", {{"dev", "eth0"}}, "openvpn handed over another device than the one named for it"},
        {"no device", {{"dev", ""}}, "openvpn handed over another device than the one named for it"},
        {"no server", {{"trusted_ip", ""}}, "openvpn handed over no server address"},
        {"a server that is no address", {{"trusted_ip", "10.66.0.2 "}},
         "openvpn handed over a server address that is not an address"},
        {"an IPv6 server as trusted_ip", {{"trusted_ip", "::1"}},
         "openvpn handed over a server address that is not an address"},
        // openvpn sets its device up itself: its addresses and MTU are not
        // read, whatever they say.
        {"a device address with a prefix", {{"ifconfig_local", "10.9.0.2/24"}}, std::nullopt, unchanged},
        {"a netmask with a gap", {{"ifconfig_netmask", "255.0.255.0"}}, std::nullopt, unchanged},
        {"netbits past 128", {{"ifconfig_ipv6_netbits", "129"}}, std::nullopt, unchanged},
        {"a signed MTU", {{"tun_mtu", "+1500"}}, std::nullopt, unchanged},
        {"a net_gateway that is a name", {{"route_net_gateway", "gateway"}},
         "openvpn handed over a gateway that is not an address"},
        // Nor the tunnel's own gateways: a route goes into the tunnel by its
        // device.
        {"a vpn_gateway with a leading zero", {{"route_vpn_gateway", "10.9.0.01"}}, std::nullopt, unchanged},
        {"a route's network as a name", {{"route_network_1", "example.com"}},
         "openvpn handed over a route that is not an address"},
        {"a route without its netmask", {{"route_netmask_1", ""}}, "openvpn handed over a route that is not an address"},
        {"a route without its gateway", {{"route_gateway_2", ""}}, "openvpn handed over a route that is not an address"},
        {"a route's netmask with a gap", {{"route_netmask_2", "255.255.0.255"}},
         "openvpn handed over a route whose netmask is not a netmask"},
        {"an IPv6 route that is IPv4", {{"route_ipv6_network_1", "10.0.0.0/8"}},
         "openvpn handed over a route that is not an address"},
        {"an IPv6 route past 128 bits", {{"route_ipv6_network_1", "2001:db8::/129"}},
         "openvpn handed over a route that is not an address"},
        {"an IPv6 route's gateway as text", {{"route_ipv6_gateway_1", "fd00:9::1 x"}}, std::nullopt, unchanged},
        {"a DNS server with a port", {{"foreign_option_1", "dhcp-option DNS 10.9.0.1:53"}},
         "openvpn handed over a DNS server that is not an address"},
        {"a DNS option with two servers", {{"foreign_option_1", "dhcp-option DNS 10.9.0.1 10.9.0.2"}},
         "openvpn handed over a DNS server that is not an address"},
        // A search domain of another form is left out, not refused.
        {"a domain with a slash", {{"foreign_option_2", "dhcp-option DOMAIN example.test/x"}}, std::nullopt,
         [](HandedNetwork& n) { n.domains.clear(); }},
        {"a domain starting with a hyphen", {{"foreign_option_2", "dhcp-option DOMAIN -x"}}, std::nullopt,
         [](HandedNetwork& n) { n.domains.clear(); }},
    };
    for (const auto& c : cases) {
        Env env = real_environment();
        for (const auto& [k, v] : c.changed) {
            // Erasing first keeps the name unique. For an empty value nothing is added afterwards,
            // which is how a case takes a name away.
            std::erase_if(env, [&](const auto& kv) { return kv.first == k; });
            if (!v.empty()) env.emplace_back(k, v);
        }
        auto lines = given(env);
        // Keeps all_v4 true, as expected_real_network() has it, so the cases need to describe only
        // their own change.
        lines.insert(lines.begin(), PUSH_REPLY);
        const auto up = judged(lines);
        EXPECT_EQ(up.refused(), c.refused) << c.what;
        if (c.refused) {
            EXPECT_FALSE(up.handed) << c.what;
            continue;
        }
        ASSERT_TRUE(up.handed) << c.what;
        auto expected = expected_real_network();
        c.expect(expected);
        EXPECT_EQ(*up.handed, expected) << c.what;
    }
}

// The lines are the same in all cases and only the plan differs. What changes in the network is
// therefore the plan's doing, or a refusal for too many routes.
TEST(OpenVpnHandOver, TheSplitPlanIsMergedByTheDaemon) {
    // In exclude mode the plan's bypass networks go around the tunnel, the
    // server's redirect-gateway taking all of IPv4 in; in include mode the
    // plan's networks go in and never all of IPv4, whatever was pushed.
    SplitPlan exclude;
    exclude.bypass_v4 = testing::prefixes({"10.1.2.3/16"});
    exclude.bypass_v6 = testing::prefixes({"2001:db8:9::/48"});
    SplitPlan include;
    // Switches to include mode. The redirect-gateway in PUSH_REPLY then no longer takes in all of
    // IPv4, while the server's single routes still count.
    include.tunnel_by_default = false;
    include.tunnel_v4 = testing::prefixes({"172.16.0.0/12"});
    include.tunnel_v6 = testing::prefixes({"fd10::/16"});
    SplitPlan include_all;
    include_all.tunnel_by_default = false;
    include_all.tunnel_v4 = testing::prefixes({"0.0.0.0/0"});
    SplitPlan too_many;
    for (std::size_t i = 0; i < MAX_HANDED_ROUTES; ++i)
        too_many.bypass_v4.push_back(testing::prefix("11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
    const struct {
        const char* what;
        SplitPlan plan;
        std::function<void(HandedNetwork&)> expect;  // nothing: refused
        // Expected warnings, empty in each case: merging a plan, or refusing it, must not warn.
        std::vector<std::string> log;
    } cases[] = {
        {"no plan", SplitPlan{}, [](HandedNetwork&) {}, {}},
        {"exclude mode",
         exclude,
         [](HandedNetwork& n) {
             // The plan's networks are appended after the server's, IPv4 before IPv6.
             n.around_tunnel.push_back(prefix("10.1.0.0/16"));
             n.around_tunnel.push_back(prefix("2001:db8:9::/48"));
         },
         {}},
        {"include mode",
         include,
         [](HandedNetwork& n) {
             // PUSH_REPLY does carry a redirect, so this must be switched off explicitly in the
             // expectation.
             n.all_v4 = false;
             n.into_tunnel.push_back(prefix("172.16.0.0/12"));
             n.into_tunnel.push_back(prefix("fd10::/16"));
         },
         {}},
        {"include mode of all of IPv4", include_all, [](HandedNetwork&) {}, {}},
        {"more routes around than taken, the plan's counted in", too_many, nullptr, {}},
    };
    auto lines = given(real_environment());
    lines.insert(lines.begin(), PUSH_REPLY);
    for (const auto& c : cases) {
        // Must exist before the judge runs, or its messages would be missed. A new one per case
        // keeps the counts apart.
        testing::LogCapture log;
        const auto up = judged(lines, {}, c.plan);
        std::vector<std::string> warnings;
        for (const auto& m : log.messages())
            if (m.starts_with("WARN")) warnings.push_back(m);
        EXPECT_EQ(warnings, c.log) << c.what;
        // An empty function marks the refused case and is left before it could be called.
        if (!c.expect) {
            EXPECT_EQ(up.refused(), "openvpn handed over more routes than the daemon takes") << c.what;
            continue;
        }
        ASSERT_TRUE(up.handed) << c.what << ": " << up.refused().value_or("");
        auto expected = expected_real_network();
        c.expect(expected);
        EXPECT_EQ(*up.handed, expected) << c.what;
    }
}

// A bad search domain costs only itself, unlike a bad DNS server, which refuses the whole connect.
// Duplicates are found without regard to letter case or a final dot, and the first spelling is
// kept: "corp.example." followed by "corp.example" leaves "corp.example.".
TEST(OpenVpnHandOver, SearchDomainsInOrderOnceAndAMalformedOneLeftOutWithAWarning) {
    // dhcp-option DOMAIN and DOMAIN-SEARCH, as openvpn hands the server's
    // over (foreign_option_N, in the push's order).
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> domains;
        // One for each malformed entry. "a b" and ".." make two, and a DOMAIN option with no name
        // after it also counts. Duplicates and other options such as NTP give none.
        std::size_t warnings;
    } cases[] = {
        {"both kinds in order", {"dhcp-option DOMAIN corp.example", "dhcp-option DOMAIN-SEARCH lab.corp.example"},
         {"corp.example", "lab.corp.example"}, 0},
        {"once, whatever the letter case",
         {"dhcp-option DOMAIN-SEARCH a.example", "dhcp-option DOMAIN A.Example", "dhcp-option DOMAIN b.example"},
         {"a.example", "b.example"}, 0},
        {"a fully qualified one as given, once",
         {"dhcp-option DOMAIN corp.example.", "dhcp-option DOMAIN-SEARCH corp.example"}, {"corp.example."}, 0},
        {"a malformed one between two", {"dhcp-option DOMAIN a.example", "dhcp-option DOMAIN-SEARCH a b",
                                          "dhcp-option DOMAIN ..", "dhcp-option DOMAIN-SEARCH c.example"},
         {"a.example", "c.example"}, 2},
        {"none but other options", {"dhcp-option NTP 10.9.0.1", "dhcp-option DOMAIN"}, {}, 1},
    };
    for (const auto& c : cases) {
        auto env = real_environment();
        // Removes the real options, the DNS server included, so that numbering can start again at
        // 1 and example.test does not appear in the results.
        std::erase_if(env, [](const auto& kv) { return kv.first.starts_with("foreign_option_"); });
        for (std::size_t i = 0; i < c.options.size(); ++i)
            env.emplace_back("foreign_option_" + std::to_string(i + 1), c.options[i]);
        testing::LogCapture log;
        const auto up = judged(given(env));
        ASSERT_TRUE(up.handed) << c.what << ": " << up.refused().value_or("");
        EXPECT_EQ(up.handed->domains, c.domains) << c.what;
        std::size_t warnings = 0;
        // Compares the whole message, so rewording it in the judge fails the test. The text is the
        // same for each rejected domain and does not show its value.
        for (const auto& m : log.messages())
            if (m == "WARN  VPN(ovpn): a search domain handed over is not a host name; left out") ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.what;
    }
    // At most MAX_SEARCH_DOMAINS.
    auto env = real_environment();
    // Adds MAX_SEARCH_DOMAINS + 1 domains, numbered from 3 because the real environment holds
    // options 1 and 2. With example.test that makes two more than are kept.
    for (std::size_t i = 0; i <= MAX_SEARCH_DOMAINS; ++i)
        env.emplace_back("foreign_option_" + std::to_string(i + 3), "dhcp-option DOMAIN d" + std::to_string(i) + ".example");
    testing::LogCapture log;
    const auto up = judged(given(env));
    ASSERT_TRUE(up.handed);
    // Domains beyond the limit are dropped and the connect still succeeds. Routes beyond their
    // limit refuse it.
    EXPECT_EQ(up.handed->domains.size(), MAX_SEARCH_DOMAINS);
    // The earliest domains are the ones kept, so the real one, option 2, stays in front of the
    // added ones.
    EXPECT_EQ(up.handed->domains.front(), "example.test");
}

// Each of these lists could pass for a hand-over at a glance. The refusal comes with the up line,
// since judged() checks that nothing is reported earlier.
TEST(OpenVpnHandOver, AnIncompleteOrFaultyHandOverIsRefused) {
    const auto all = given(real_environment());
    // Leaves out just the closing line. All the values are there, yet the judge answers as if
    // nothing had been handed over.
    std::vector<std::string> without_end(all.begin(), all.end() - 1);
    std::vector<std::string> faulty = all;
    // The form in which the script reports a value with a line break: it names the variable and
    // leaves its text out. Placed in front to show that the good lines and the end line after it
    // do not cancel it.
    faulty.insert(faulty.begin(), std::string(MARK) + " refused route_network_3");
    std::vector<std::string> unknown = all;
    // Hyphens where real names have underscores. A marked line of unknown form is refused, not
    // skipped, although known forms with unused names are.
    unknown.insert(unknown.begin(), std::string(MARK) + " route-network-3 10.0.0.0");
    // Device and server are valid, so the number of routes is the one thing left to refuse.
    std::vector<std::string> too_many = {std::string(MARK) + " dev " + DEVICE,
                                         std::string(MARK) + " trusted_ip 10.66.0.2"};
    // Counts from 1 up to and including MAX_HANDED_ROUTES + 1, which is one route over the limit.
    for (std::size_t i = 1; i <= MAX_HANDED_ROUTES + 1; ++i) {
        const std::string n = std::to_string(i);
        // Three octets keep the addresses distinct: 10001 gives 10.0.39.17.
        too_many.push_back(std::string(MARK) + " route_network_" + n + " 10." + std::to_string(i / 65536) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
        too_many.push_back(std::string(MARK) + " route_netmask_" + n + " 255.255.255.255");
        too_many.push_back(std::string(MARK) + " route_gateway_" + n + " 10.9.0.1");
    }
    too_many.push_back(std::string(MARK) + " end");
    const struct {
        const char* what;
        std::vector<std::string> lines;
        const char* refused;
    } cases[] = {
        {"nothing handed over", {}, "openvpn reported the tunnel up without handing over its network"},
        {"no end", without_end, "openvpn reported the tunnel up without handing over its network"},
        {"a refused value", faulty,
         "openvpn's hand-over could not be used: the value of route_network_3 holds a line break"},
        {"a line of another form", unknown, "openvpn's hand-over could not be used: a hand-over line of an unknown form"},
        {"more routes than are taken", too_many, "openvpn handed over more routes than the daemon takes"},
    };
    for (const auto& c : cases) {
        const auto up = judged(c.lines);
        EXPECT_EQ(up.refused(), c.refused) << c.what;
        EXPECT_FALSE(up.handed) << c.what;
    }
}

// After the first up, openvpn's restart: a new device comes with a new
// hand-over, which the next up brings; a kept device keeps what is in place,
// and the up brings nothing; anything else is refused. A hand-over from
// before the restart is never the next up's.
TEST(OpenVpnHandOver, ARestartBringsTheNewHandOverOrKeepsTheDevice) {
    // Must stand at the start of a line to count. The same text after "x " is not a restart, as
    // one of the cases checks.
    const std::string restart = "SIGUSR1[soft,ping-restart] received, process restarting";
    // Takes back an earlier "Preserving" line: the next up then needs a hand-over of its own.
    const std::string reopened = "NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device.";
    // Counts only after a restart and only with the judge's own device name. With eth0, or without
    // a restart line, the up is refused.
    const std::string kept = std::string("Preserving previous TUN/TAP instance: ") + DEVICE;
    // Has the same effect as the "close and reopen" notice: the device is new, so the kept state
    // no longer applies.
    const std::string opened = std::string("TUN/TAP device ") + DEVICE + " opened";
    Env moved = real_environment();
    // One changed route is enough to tell the new hand-over from the one the first up brought.
    for (auto& [k, v] : moved)
        if (k == "route_network_1") v = "198.51.100.10";
    auto new_network = expected_real_network();
    new_network.into_tunnel.front() = prefix("198.51.100.10/32");
    new_network.all_v4 = false;  // no push reply among these lines
    const auto handed_again = given(moved);
    // Takes its first list by value and appends to that copy, so the shared lists stay as they are
    // for the other cases.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* what;
        std::vector<std::string> lines;
        // Whether one of the lines must be reported as a restart. The judge says so on the line
        // itself, not at the next up.
        bool restarting;
        // What the next up comes with: nothing (the set in place stays), a
        // network, or a refusal.
        std::optional<Result<HandedNetwork>> up;
    } cases[] = {
        // openvpn 2.6's order: it keeps the device, then finds the options changed.
        {"a new device with its hand-over", with({restart, kept, reopened, opened}, handed_again), true, new_network},
        {"a kept device reopened without a hand-over", {restart, kept, reopened}, true,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"a kept device opened anew without a hand-over", {restart, kept, opened}, true,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"a server's reset, the same", with({"SIGUSR1[soft,server-pushed-connection-reset] received, process restarting"},
                                            handed_again),
         true, new_network},
        {"a hard restart, the same", with({"SIGHUP[hard,] received, process restarting"}, handed_again), true,
         new_network},
        {"the device kept", {restart, kept}, true, std::nullopt},
        {"a new device without a hand-over", {restart, reopened}, true,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"a hand-over before the restart", with(handed_again, {restart, reopened}), true,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"another device kept", {restart, "Preserving previous TUN/TAP instance: eth0"}, true,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"no restart line, a kept device", {kept}, false,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
        {"a restart line inside another", {"x " + restart, kept}, false,
         Result<HandedNetwork>(err("openvpn reported the tunnel up without handing over its network"))},
    };
    for (const auto& c : cases) {
        OpenVpnJudge judge(DEVICE, nullptr, hand_over());
        for (const auto& line : given(real_environment())) (void)judge.judge(line);
        // Brings the judge into the state after a first successful connect. It also uses up the
        // first hand-over, so what a later up brings can only come from the case's own lines.
        ASSERT_TRUE(up_with(judge)) << c.what;
        bool restarting = false;
        for (const auto& line : c.lines) {
            const auto v = judge.judge(line);
            EXPECT_FALSE(v.up || v.handed) << c.what << ": " << line;
            // Collected over all lines, because the restart is reported with one line and the
            // cases go on after it.
            restarting = restarting || v.restarting;
        }
        EXPECT_EQ(restarting, c.restarting) << c.what;
        // Asked directly and not through up_with(), which would turn the missing result of a kept
        // device into an error.
        auto v = judge.judge("Initialization Sequence Completed");
        EXPECT_TRUE(v.up) << c.what;
        // Ends the test on a mismatch, since both sides are dereferenced below. No value means
        // that the network already in place stays.
        ASSERT_EQ(v.handed.has_value(), c.up.has_value()) << c.what;
        if (!c.up) continue;
        if (*c.up) {
            ASSERT_TRUE(*v.handed) << c.what << ": " << v.handed->error().message;
            // Two steps on each side: the first opens the optional, the second the Result inside
            // it.
            EXPECT_EQ(**v.handed, **c.up) << c.what;
        } else {
            ASSERT_FALSE(*v.handed) << c.what;
            EXPECT_EQ(v.handed->error().message, c.up->error().message) << c.what;
        }
    }
}

// Two judges are used. The first shows that marked text is not read as openvpn's own, the second
// which lines count as marked and that a hand-over serves a single up.
TEST(OpenVpnHandOver, OnlyTheMarksLinesOnStandardOutputAreTheScripts) {
    {
        // The mark's lines are not openvpn's: none of them is an up or a
        // failure (and one of no value's form spoils the hand-over).
        OpenVpnJudge judge(DEVICE, nullptr, hand_over());
        // Each text would mean an up or a failure, or resembles one, if it were taken as openvpn's
        // own words. Behind the mark it must cause neither.
        for (const std::string words : {"Initialization Sequence Completed",
                                        "AUTH: Received control message: AUTH_FAILED", "x Exiting due to fatal error"}) {
            auto v = judge.judge(std::string(MARK) + " " + words);
            EXPECT_FALSE(v.up);
            EXPECT_FALSE(v.failure);
        }
        // A complete and valid hand-over follows, yet the up is still refused: the bad line before
        // it is remembered.
        for (const auto& line : given(real_environment())) (void)judge.judge(line);
        auto refused = up_with(judge);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "openvpn's hand-over could not be used: a hand-over line of an unknown form");
    }
    // Starts fresh, because the first judge's hand-over is already spoilt.
    OpenVpnJudge judge(DEVICE, nullptr, hand_over());
    // The script's lines stay out of the log; openvpn's own go in.
    EXPECT_FALSE(judge.logged(std::string(MARK) + " dev " + DEVICE, OutputStream::Out));
    // The script writes to standard output. The same text on standard error is an ordinary message
    // and belongs in the log.
    EXPECT_TRUE(judge.logged(std::string(MARK) + " dev " + DEVICE, OutputStream::Err));
    EXPECT_TRUE(judge.logged("Initialization Sequence Completed", OutputStream::Out));
    // A judge made without a hand-over has no mark to look for, so such a line is logged like any
    // other.
    EXPECT_TRUE(OpenVpnJudge(DEVICE).logged(std::string(MARK) + " dev " + DEVICE, OutputStream::Out));
    // The mark on standard error, or another mark, hands nothing over.
    (void)judge.judge(std::string(MARK) + " route_network_9 0.0.0.0", OutputStream::Err);
    (void)judge.judge("qirvvpn 99999999999999999999999999999999 route_network_9 0.0.0.0");
    // Follows two lines that try to add route 9 without a netmask. Had either counted, the up
    // would be refused, because a route lacking its netmask is no address.
    for (const auto& line : given(real_environment())) (void)judge.judge(line);
    auto first = up_with(judge);
    ASSERT_TRUE(first) << first.error().message;
    auto expected = expected_real_network();
    expected.all_v4 = false;
    EXPECT_EQ(*first, expected);

    // A restart's hand-over comes with its up, as the first did; an up
    // without one of its own is refused, never the one before it again.
    auto again = real_environment();
    again.emplace_back("route_network_3", "203.0.113.0");
    again.emplace_back("route_netmask_3", "255.255.255.0");
    again.emplace_back("route_gateway_3", "10.9.0.1");
    for (const auto& line : given(again)) (void)judge.judge(line);
    auto second = up_with(judge);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->into_tunnel.size(), expected.into_tunnel.size() + 1);
    // Asks for an up with no lines since the last one, to show that the second hand-over is gone
    // as well.
    auto none = up_with(judge);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "openvpn reported the tunnel up without handing over its network");
}

// A push reply line of openvpn's, and its line for an option a pull-filter
// removed (the option after its leading blanks), as openvpn 2.6.14 prints
// them.
std::string push_reply(const std::string& options) {
    // The options go in as they are: a comma separates two options, and blanks or quotes stay for
    // the judge to read.
    return "PUSH: Received control message: 'PUSH_REPLY," + options + "'";
}
// Expects the option without leading blanks, as openvpn names it here, even when the push reply
// showed it with some.
std::string removed(const std::string& option) { return "Pushed option removed by filter: '" + option + "'"; }

TEST(OpenVpnHandOver, AllOfIpv4OnlyWhereOpenVpnItselfRedirectsIt) {
    // openvpn's answer, checked against the real openvpn 2.6.14 without
    // route-noexec (whether 203.0.113.9 was routed into its tunnel): what it
    // took of the push, each option read as its tokenizer reads it, less what
    // its filters removed; the profile's own first; route-nopull takes no
    // pushed one. Where it hands route_redirect_gateway_ipv4 over (openvpn
    // 2.7), that decides.
    const Profile own{true, false}, nopull{false, true}, own_nopull{true, true};
    // The part before "redirect-gateway" is 257 characters long: 14 for "setenv-safe X " and 243
    // times A. The cut comes after 255 and the next two are lost, so a new option starts exactly
    // at "redirect-gateway def1" and counts.
    const std::string long_option = "setenv-safe X " + std::string(257 - 14, 'A') + "redirect-gateway def1";
    // Options apply in order, so "redirect-gateway !ipv4" followed by "redirect-gateway def1" ends
    // with IPv4 taken in. Flags are read up to the first unknown one, so in "bogus !ipv4" the
    // second has no effect. A removal line cancels one matching option: of two alike, one remains.
    // If the removed redirect cannot be matched to a logged option, the pushed redirects are
    // dropped.
    const struct {
        const char* what;
        Profile profile;
        std::vector<std::string> lines;  // openvpn's own, before the hand-over
        // Used for openvpn's own answer, which outranks the push: with only the IPv6 value handed
        // over, a pushed redirect-gateway no longer takes in IPv4.
        Env values;                      // handed over besides the real ones
        bool all_v4;
        // Defaults to false, so just the case with route_redirect_gateway_ipv6 has to set it.
        bool all_v6 = false;
    } cases[] = {
        {"nothing", {}, {push_reply("route 10.0.0.0 255.0.0.0")}, {}, false},
        {"the profile's own", own, {}, {}, true},
        {"pushed", {}, {push_reply("route-gateway 10.9.0.1,redirect-gateway def1")}, {}, true},
        {"pushed without def1", {}, {push_reply("redirect-gateway")}, {}, true},
        {"pushed with a blank before it", {}, {push_reply(" redirect-gateway def1")}, {}, true},
        {"pushed in double quotes", {}, {push_reply("\"redirect-gateway\" def1")}, {}, true},
        {"pushed in single quotes", {}, {push_reply("'redirect-gateway' def1")}, {}, true},
        {"pushed without IPv4", {}, {push_reply("redirect-gateway def1 !ipv4 ipv6")}, {}, false},
        {"!ipv4 first", {}, {push_reply("redirect-gateway !ipv4 def1")}, {}, false},
        {"!ipv4 in quotes", {}, {push_reply("redirect-gateway def1 \"!ipv4\"")}, {}, false},
        {"!ipv4 after a flag openvpn does not know", {}, {push_reply("redirect-gateway bogus !ipv4")}, {}, true},
        {"!ipv4 in a comment", {}, {push_reply("redirect-gateway def1 # !ipv4")}, {}, true},
        {"a quote not closed", {}, {push_reply("redirect-gateway \"def1")}, {}, false},
        {"a backslash openvpn refuses", {}, {push_reply("redirect-gateway de\\f1")}, {}, false},
        {"a name with a backslash in it", {}, {push_reply("redirect-gateway\\\\ def1")}, {}, false},
        {"a name that only begins so", {}, {push_reply("redirect-gateway-x def1")}, {}, false},
        {"redirect-private", {}, {push_reply("redirect-private def1")}, {}, false},
        {"the profile's taken out by a pushed !ipv4", own, {push_reply("redirect-gateway !ipv4")}, {}, false},
        {"the profile's taken out by redirect-private !ipv4", own, {push_reply("redirect-private !ipv4")}, {}, false},
        {"a later one adds to an earlier one", {}, {push_reply("redirect-gateway !ipv4,redirect-gateway def1")}, {},
         true},
        {"an option openvpn reads apart from the long one it cuts", {}, {push_reply(long_option)}, {}, true},
        // pull-filter: openvpn's own line says what it removed.
        {"removed by a filter", {}, {push_reply("redirect-gateway def1"), removed("redirect-gateway def1")}, {},
         false},
        {"removed by a filter, with a blank before it",
         {},
         {push_reply(" redirect-gateway def1"), removed("redirect-gateway def1")},
         {},
         false},
        {"the filter left the one in quotes", {}, {push_reply("\"redirect-gateway\" def1")}, {}, true},
        {"a removal names the first of two alike",
         {},
         {push_reply("redirect-gateway def1,redirect-gateway def1"), removed("redirect-gateway def1")},
         {},
         true},
        // The log hides what follows "echo " of the option; its removal
        // names it whole.
        {"a removal of an option the log shows in part",
         {},
         {push_reply("redirect-gateway def1 echo,redirect-gateway def1"), removed("redirect-gateway def1 echo x")},
         {},
         true},
        {"a removed redirect the log cannot place takes every pushed one out",
         {},
         {push_reply("redirect-gateway def1"), removed("redirect-gateway def1 local")},
         {},
         false},
        {"a removal of another option", {}, {push_reply("route 10.0.0.0 255.0.0.0,redirect-gateway def1"),
                                             removed("route 10.0.0.0 255.0.0.0")},
         {}, true},
        {"a push a filter rejected, then one without",
         {},
         {push_reply("redirect-gateway def1,dhcp-option DNS 10.9.0.1"),
          "Pushed option rejected by filter: 'dhcp-option DNS 10.9.0.1'. Restarting.",
          push_reply("route 10.0.0.0 255.0.0.0")},
         {},
         false},
        // route-nopull: openvpn takes no pushed route option.
        {"pushed, with route-nopull", nopull, {push_reply("redirect-gateway def1")}, {}, false},
        {"the profile's own, with route-nopull", own_nopull, {push_reply("redirect-gateway !ipv4")}, {}, true},
        // openvpn's own word (2.7 and later), where it hands it over.
        {"route_redirect_gateway_ipv4 1", {}, {}, {{"route_redirect_gateway_ipv4", "1"}}, true},
        {"route_redirect_gateway_ipv4 2 (block-local)", {}, {}, {{"route_redirect_gateway_ipv4", "2"}}, true},
        {"route_redirect_gateway_ipv6 alone, whatever was pushed",
         {},
         {push_reply("redirect-gateway def1")},
         {{"route_redirect_gateway_ipv6", "1"}},
         false,
         true},
    };
    for (const auto& c : cases) {
        auto env = real_environment();
        for (const auto& kv : c.values) env.push_back(kv);
        auto lines = c.lines;
        // The hand-over comes after openvpn's own lines, as the judge must know the push and its
        // removals before the up.
        for (const auto& line : given(env)) lines.push_back(line);
        const auto up = judged(lines, c.profile);
        ASSERT_TRUE(up.handed) << c.what << ": " << up.refused().value_or("");
        EXPECT_EQ(up.handed->all_v4, c.all_v4) << c.what;
        EXPECT_EQ(up.handed->all_v6, c.all_v6) << c.what;
    }

    // A value of openvpn's that is neither 1 nor 2 is none of its forms.
    for (const char* value : {"0", "3", "1 ", "+1", "1;x", ""}) {
        auto env = real_environment();
        // The comparison is exact: "1 " with a trailing blank and "+1" are refused just as "3" is.
        // The empty value still makes a line, with a blank after the name, and is refused too.
        env.emplace_back("route_redirect_gateway_ipv4", value);
        EXPECT_EQ(judged(given(env)).refused(), "openvpn handed over a redirect-gateway value of another form") << value;
    }

    // Through the judge: the options of every push reply line
    // (push-continuation), openvpn's own lines only.
    const auto values = given(real_environment());
    auto with = [&](std::vector<std::string> before) {
        before.insert(before.end(), values.begin(), values.end());
        // Dereferences the result without a check, so it fits only lines that lead to an accepted
        // network.
        return judged(before).handed->all_v4;
    };
    // A reply ending in "push-continuation 2" announces another part, and "1" marks the last one.
    // The redirect in the second part therefore joins the first part's options.
    EXPECT_TRUE(with({push_reply("route 10.1.0.0 255.255.0.0,push-continuation 2"),
                      push_reply("redirect-gateway def1,push-continuation 1")}));
    // A push after a restart begins anew.
    EXPECT_FALSE(with({push_reply("redirect-gateway def1"), push_reply("route 10.1.0.0 255.255.0.0")}));
    // The redirect came before the restart. The two parts after it hold none, so nothing of the
    // old push may remain.
    EXPECT_FALSE(with({push_reply("redirect-gateway def1"), "SIGUSR1[soft,ping-restart] received, process restarting",
                       push_reply("route 10.1.0.0 255.255.0.0,push-continuation 2"),
                       push_reply("ping 10,push-continuation 1")}));
    // Two lines that contain a push reply but do not begin as openvpn's own does. If either were
    // read, the redirect in it would make this true.
    EXPECT_FALSE(with({push_reply("route 10.1.0.0 255.255.0.0,push-continuation 2"),
                       "x " + push_reply("redirect-gateway def1,push-continuation 1"),
                       "AUTH: Received control message: 'PUSH_REPLY,redirect-gateway def1'"}));
}

TEST(OpenVpnPush, OptionsAreCutAndReadAsOpenVpnDoes) {
    // buf_parse: at commas; an option longer than 255 characters is cut
    // there and the two characters after it are lost.
    const std::string a255(255, 'a');
    // An option of exactly 255 characters ends at its comma as usual. One character more, as in
    // "x,b", and both the x and the comma are lost, so "b" still starts an option of its own. With
    // "xyzb,c" the x and y are lost and "zb" becomes an option. A final comma adds no empty
    // option, while two commas in a row do.
    const struct {
        std::string message;
        std::vector<std::string> options;
    } cuts[] = {
        {"a,b c,,d", {"a", "b c", "", "d"}},
        {"a,", {"a"}},
        {"", {}},
        {a255 + ",b", {a255, "b"}},
        {a255 + "x,b", {a255, "b"}},
        {a255 + "xyzb,c", {a255, "zb", "c"}},
    };
    for (const auto& c : cuts) EXPECT_EQ(openvpn_push_options(c.message), c.options) << c.message;

    using Words = std::optional<std::vector<std::string>>;
    const struct {
        std::string option;
        Words words;
    } reads[] = {
        {"redirect-gateway def1", Words({"redirect-gateway", "def1"})},
        {"  redirect-gateway   def1  ", Words({"redirect-gateway", "def1"})},
        {"\"redirect-gateway\" def1", Words({"redirect-gateway", "def1"})},
        {"'redirect-gateway' 'a\\b'", Words({"redirect-gateway", "a\\b"})},
        {"a \"b \\\" c\"", Words({"a", "b \" c"})},
        {"a b\\ c", Words({"a", "b c"})},
        {"a \"\"", Words({"a", ""})},
        {"a # b", Words({"a"})},
        {"a ;b", Words({"a"})},
        {"# a", Words(std::vector<std::string>{})},
        {"", Words(std::vector<std::string>{})},
        {"a \"b", std::nullopt},
        {"a 'b", std::nullopt},
        {"a b\\", std::nullopt},
        {"de\\f1", std::nullopt},
        {"a " + std::string(257, 'x'), std::nullopt},
        {"a " + std::string(256, 'x'), Words({"a", std::string(256, 'x')})},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
         Words({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"})},
    };
    for (const auto& c : reads) EXPECT_EQ(openvpn_option_words(c.option), c.words) << c.option;

    // What openvpn's log hides of an option.
    EXPECT_EQ(openvpn_logged_option("redirect-gateway def1 echo x y"), "redirect-gateway def1 echo");
    // The blank before the hidden part goes too. Removal lines name the option whole, so it has to
    // be shortened in this way before it can be matched with what the push reply line shows.
    EXPECT_EQ(openvpn_logged_option("auth-token secret"), "auth-token");
    // The cut may fall inside a word: "_x" goes along with the value.
    EXPECT_EQ(openvpn_logged_option("setenv SESS_ID_x y"), "setenv SESS_ID");
    // An option with nothing to hide comes back unchanged.
    EXPECT_EQ(openvpn_logged_option("route 10.0.0.0 255.0.0.0"), "route 10.0.0.0 255.0.0.0");
}

// The path ends up inside a quoted command in openvpn's configuration, where blanks, quotes,
// backslashes and comment signs have a meaning. It is therefore checked against a short list of
// allowed characters and not escaped.
TEST(OpenVpnHandOver, TheProfileRunsTheScriptFromAPlainPathOnly) {
    const auto lines = openvpn_hand_over_lines("/var/lib/qirvvpn/runs/qirvvpn-ovpn-12-Ab3_x.y/route-up.sh");
    ASSERT_TRUE(lines) << lines.error().message;
    // With route-noexec openvpn leaves the routes to the script, script-security 2 lets it run one
    // at all, and persist-tun keeps the device over a restart, which the judge's "Preserving" case
    // depends on. The quotes hold the shell and the script's path together as one argument of
    // route-up.
    EXPECT_EQ(*lines, (std::vector<std::string>{"route-noexec", "script-security 2", "persist-tun",
                                                "route-up \"/bin/sh /var/lib/qirvvpn/runs/qirvvpn-ovpn-12-Ab3_x.y/"
                                                "route-up.sh\""}));
    // Each path breaks the rule in one way: a blank, a quote, a backslash, a comment sign, a
    // dollar sign, a letter outside ASCII, or no leading slash.
    for (const char* path : {"/var/lib/qirv vpn/route-up.sh", "/tmp/a\"b/route-up.sh", "/tmp/a\\b/route-up.sh",
                             "/tmp/a#b/route-up.sh", "/tmp/a;b/route-up.sh", "/tmp/a'b/route-up.sh",
                             "/tmp/a$b/route-up.sh", "/tmp/\xc3\xa9/route-up.sh", "relative/route-up.sh"}) {
        auto refused = openvpn_hand_over_lines(path);
        ASSERT_FALSE(refused) << path;
        // The message is the same for each path and does not repeat it, also for the relative one,
        // whose characters are all allowed.
        EXPECT_EQ(refused.error().message,
                  "the state folder's path holds characters openvpn's script command cannot take (only letters, "
                  "digits and / . _ - are allowed)");
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
