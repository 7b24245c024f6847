// The OpenConnect pieces that need no program: the gateway check, the split
// variables, the meaning of output lines, the network handed over, the
// probe's pin, the run's command line and options file.

#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openconnect.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using testing::LogCapture;
using Env = std::vector<std::pair<std::string, std::string>>;

// The table pairs each server and port with the exact refusal, or with an empty text where the
// address is accepted. A refused row has one bad field, so no order between the two checks is
// fixed here. Names, IPv4 and bare IPv6 addresses pass; a leading dash, a blank, a slash or an
// empty server does not. The port must be plain digits from 1 to 65535.
TEST(OpenConnectAddress, ServerAndPortAreCheckedBeforeAnyCommandLine) {
    struct Case {
        std::string server, port;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"vpn.example.com", "443", ""},
        {"a-b.c-d", "1", ""},
        {"192.0.2.1", "65535", ""},
        {"2001:db8::1", "8443", ""},
        {"-oProxyCommand=x", "443", "invalid OpenConnect server '-oProxyCommand=x'"},
        {"vpn example", "443", "invalid OpenConnect server 'vpn example'"},
        {"vpn.example/evil", "443", "invalid OpenConnect server 'vpn.example/evil'"},
        {"", "443", "invalid OpenConnect server ''"},
        {"vpn.example", "0", "invalid OpenConnect port '0'"},
        {"vpn.example", "65536", "invalid OpenConnect port '65536'"},
        {"vpn.example", "+443", "invalid OpenConnect port '+443'"},
        {"vpn.example", "", "invalid OpenConnect port ''"},
        {"vpn.example", "44 3", "invalid OpenConnect port '44 3'"},
    };
    for (const auto& c : cases) {
        auto r = check_openconnect_address(OpenConnectConfig{c.server, c.port, "u", "p"});
        // An accepted row that should have been refused yields an empty string below, which
        // differs from the expected text, so the row fails without reading an error that is not
        // there.
        if (c.error.empty())
            EXPECT_TRUE(r) << c.server << " " << c.port;
        else
            EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    }
    EXPECT_EQ(openconnect_gateway(OpenConnectConfig{"vpn.example", "443", "", ""}), "vpn.example:443");
    // The configured server holds no brackets; they are added here because the port follows after
    // a colon.
    EXPECT_EQ(openconnect_gateway(OpenConnectConfig{"2001:db8::1", "443", "", ""}), "[2001:db8::1]:443");
    // This reader forgives what the check refuses: a sign is skipped, and text that is no number
    // becomes the default 443. It is no replacement for check_openconnect_address.
    EXPECT_EQ(openconnect_port("+8443"), 8443);
    EXPECT_EQ(openconnect_port("x"), 443);
}

// Each row gives a plan and the exact variables and log lines expected from it, both in order. The
// index in a variable's name counts the networks handed over, and the count variable comes after
// the last of them.
TEST(OpenConnectSplit, VariablesByMode) {
    struct Case {
        const char* what;
        SplitPlan plan;
        Env env;
        std::vector<std::string> log;
    };
    SplitPlan include_empty;
    // Without this the plan would be in exclude mode, the default, where an empty list sets no
    // variable. In include mode an empty list is still announced, as a count of 0.
    include_empty.tunnel_by_default = false;
    SplitPlan exclude_empty;
    SplitPlan exclude;
    exclude.bypass_v4 = {"10.1.2.3/8", "192.168.0.0/16"};
    SplitPlan malformed;
    malformed.tunnel_by_default = false;
    malformed.tunnel_v4 = {"10.0.0.0/8", "10.0.0.0/33", "fd00::/8", "172.16.5.0/+12"};
    malformed.tunnel_v6 = {"fd00::1/64"};
    const std::vector<Case> cases = {
        {"include, nothing", include_empty, {{"CISCO_SPLIT_INC", "0"}},
         {"INFO  VPN(occ): split include mode \xe2\x80\x94 0 v4 / 0 v6 tunnel net(s)"}},
        {"exclude, nothing", exclude_empty, {}, {}},
        {"exclude",
         exclude,
         {{"CISCO_SPLIT_EXC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_EXC_0_MASKLEN", "8"}, {"CISCO_SPLIT_EXC_0_MASK", "255.0.0.0"},
          {"CISCO_SPLIT_EXC_1_ADDR", "192.168.0.0"}, {"CISCO_SPLIT_EXC_1_MASKLEN", "16"},
          {"CISCO_SPLIT_EXC_1_MASK", "255.255.0.0"}, {"CISCO_SPLIT_EXC", "2"}},
         {"INFO  VPN(occ): split exclude mode \xe2\x80\x94 2 v4 / 0 v6 bypass net(s)"}},
        {"malformed between valid",
         malformed,
         {{"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"}, {"CISCO_SPLIT_INC_0_MASKLEN", "8"}, {"CISCO_SPLIT_INC_0_MASK", "255.0.0.0"},
          {"CISCO_SPLIT_INC_1_ADDR", "172.16.0.0"}, {"CISCO_SPLIT_INC_1_MASKLEN", "12"},
          {"CISCO_SPLIT_INC_1_MASK", "255.240.0.0"}, {"CISCO_SPLIT_INC", "2"},
          {"CISCO_IPV6_SPLIT_INC_0_ADDR", "fd00::"}, {"CISCO_IPV6_SPLIT_INC_0_MASKLEN", "64"}, {"CISCO_IPV6_SPLIT_INC", "1"}},
         {"WARN  VPN(occ): skipping malformed split CIDR '10.0.0.0/33'",
          "WARN  VPN(occ): skipping malformed split CIDR 'fd00::/8'",
          "INFO  VPN(occ): split include mode \xe2\x80\x94 4 v4 / 1 v6 tunnel net(s)"}},
    };
    for (const auto& c : cases) {
        // A fresh capture and command for each row keep the messages and variables of one plan out
        // of the comparison for the next.
        LogCapture log;
        platform::ChildCommand command;
        openconnect_split_env(command, c.plan);
        EXPECT_EQ(command.env, c.env) << c.what;
        EXPECT_EQ(log.messages(), c.log) << c.what;
    }
}

// Each row feeds one line to a new judge. A line that says the tunnel is up must come on standard
// output, start with openconnect's words and, in the "as" forms, hold an address. Failure lines
// are matched by their whole shape, but the text returned is put together from the configured
// server and a fixed list of reasons, so a host name or message from the line itself does not get
// through.
TEST(OpenConnectOutput, OnlyOpenConnectsOwnLinesCount) {
    // The server's banner and messages come as bare lines on standard error:
    // only openconnect's own lines, whole, say up or that it failed, and what
    // the user reads is ours, naming the gateway as configured.
    using S = OutputStream;
    struct Case {
        std::string line;
        S stream;
        bool up;
        std::optional<std::string> failure;
    };
    const std::string auth = "authentication failed (check credentials)";
    const std::string unreachable = "could not connect to vpn.example.com:443";
    // Two rows show where the shape ends. "Password expired, call the help desk at 555 0100" fits
    // as a reason, so the line is a failure, but the reason is unknown and left out. "Password
    // expired: call 555 0100!" does not fit, so the line is no failure at all. A host name with a
    // blank in it fails the shape in the same way.
    const std::vector<Case> cases = {
        {"Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out, true, std::nullopt},
        {"Connected as 10.0.0.2, using SSL", S::Out, true, std::nullopt},
        {"Connected tun0 as 10.0.0.2, using SSL", S::Out, true, std::nullopt},
        {"Established DTLS connection (using GnuTLS). Ciphersuite x.", S::Out, true, std::nullopt},
        {"Established EAP-TTLS session", S::Out, true, std::nullopt},
        {"ESP session established with server", S::Out, true, std::nullopt},
        // A banner on standard error.
        {"Configured as 10.77.0.1, with SSL connected and DTLS disabled", S::Err, false, std::nullopt},
        {"Connected as a guest, welcome", S::Out, false, std::nullopt},
        {"| Configured as 10.77.0.1, with SSL connected", S::Out, false, std::nullopt},
        {"Failed to connect? Please call the help desk", S::Err, false, std::nullopt},
        {"Failed to connect to the VPN? Call 555-0100", S::Err, false, std::nullopt},
        {"Login failed.", S::Err, false, std::nullopt},
        {"Authentication failed.", S::Err, false, std::nullopt},
        // openconnect's own, or a banner in its words: only our texts.
        {"Failed to complete authentication", S::Err, false, auth},
        {"Cookie was rejected by server; exiting.", S::Err, false, auth},
        {"Failed to connect to 10.77.0.2:4444: Connection refused", S::Err, false, unreachable + ": connection refused"},
        {"Failed to connect to [fd00::1]:443: No route to host", S::Err, false, unreachable + ": no route to host"},
        {"Failed to connect to 10.77.0.2:443: Network is unreachable", S::Err, false,
         unreachable + ": network unreachable"},
        {"Failed to connect to 10.77.0.1:4443: Password expired, call the help desk at 555 0100", S::Err, false,
         unreachable},
        {"Failed to connect to host vpn.example", S::Err, false, unreachable},
        {"Failed to connect to host password-expired.call-555-0100.example", S::Err, false, unreachable},
        {"Failed to open HTTPS connection to vpn.example", S::Err, false, unreachable},
        {"getaddrinfo failed for host 'vpn.example.com': Name or service not known", S::Err, false,
         "could not resolve vpn.example.com"},
        {"getaddrinfo failed for host 'call-555-0100.example': Password expired", S::Err, false,
         "could not resolve vpn.example.com"},
        {"Unknown VPN protocol 'call-555-0100'", S::Err, false, "unknown VPN protocol"},
        {"Error establishing Fortinet connection", S::Err, false, "could not establish the VPN session"},
        {"connected as lower case", S::Out, false, std::nullopt},
        {"Failed to connect to 10.77.0.2:4444: Password expired: call 555 0100!", S::Err, false, std::nullopt},
        {"getaddrinfo failed for host 'a b': x", S::Err, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The judge remembers what it has seen, for instance that the tunnel is up, so sharing one
        // between rows would let a line change the verdict on the next.
        OpenConnectJudge judge(ServerName{"vpn.example.com", 443});
        auto v = judge.judge(c.line, c.stream);
        EXPECT_EQ(v.up, c.up) << c.line;
        EXPECT_EQ(v.failure, c.failure) << c.line;
        // A login refused after a banner that read like a failure is what
        // the user is told.
        EXPECT_EQ(v.replaces, c.failure == auth) << c.line;
    }
    // Called without a judge, the classifier builds the same text. The server is IPv6 here, so it
    // appears in brackets with its own port, whatever address the line names.
    EXPECT_EQ(classify_openconnect_error("Failed to connect to 10.77.0.2:4444: Connection timed out",
                                         ServerName{"2001:db8::1", 8443}),
              "could not connect to [2001:db8::1]:8443: timed out");

    // A judge made without a mark takes openconnect's own line as the sign that the tunnel is up
    // and reads the tunnel's address from it.
    OpenConnectJudge judge(ServerName{"vpn.example.com", 443});
    (void)judge.judge("Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out);
    EXPECT_EQ(judge.tunnel().address, text::IpAddress::v4(10, 10, 0, 50));
    // The address is the one after "as", with or without a device name before it. A word there
    // that is no address gives nothing.
    EXPECT_EQ(openconnect_address("Connected tun0 as 10.0.0.2, using SSL"), text::IpAddress::v4(10, 0, 0, 2));
    EXPECT_EQ(openconnect_address("Configured as x, with SSL"), std::nullopt);

    // With our script, its lines on standard output are the hand-over and
    // nothing else: its end alone says up, with the network handed over;
    // the tunnel is the device named for the run.
    const std::string mark = "qirvvpn 0123abcd";
    // Given a mark and a device name, the judge changes its source: values are gathered from
    // standard output lines that start with the mark and a blank, and the network is built from
    // them at "end".
    OpenConnectJudge ours(ServerName{"vpn.example.com", 443}, mark, "qirv-occ0");
    // The same line that meant up for the judge above must not do so now, since the network has
    // not been handed over yet.
    EXPECT_FALSE(ours.judge("Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out).up);
    // Values on their own give no verdict. They are kept until the end line, and the checks after
    // the loop rely on them.
    for (const auto* line : {"TUNDEV qirv-occ0", "VPNGATEWAY 10.77.0.2", "INTERNAL_IP4_ADDRESS 10.10.0.50"}) {
        const auto v = ours.judge(mark + " " + line, S::Out);
        EXPECT_FALSE(v.up || v.failure) << line;
    }
    // Our script's words from elsewhere are no hand-over, and the server's
    // text with the mark's words is no failure of ours either.
    EXPECT_FALSE(ours.judge(mark + " end", S::Err).up);
    EXPECT_FALSE(ours.judge("| " + mark + " end", S::Out).up);
    // The mark must be followed by a blank; here it runs on into a longer word, so the line is not
    // the script's.
    EXPECT_FALSE(ours.judge(mark + "e end", S::Out).up);
    EXPECT_EQ(ours.judge(mark + " Failed to complete authentication", S::Out).failure, std::nullopt);
    // The stray lines before this one must neither have ended the hand-over nor spoiled it: the
    // values from the loop are still there and this end completes them.
    EXPECT_TRUE(ours.judge(mark + " end", S::Out).up);
    // A copy taken now, so that the comparison further down can show that later lines left the
    // tunnel as it was.
    const auto up = ours.tunnel();
    EXPECT_EQ(up.device, "qirv-occ0");
    EXPECT_EQ(up.address, text::IpAddress::v4(10, 10, 0, 50));
    EXPECT_FALSE(up.refused);
    ASSERT_TRUE(up.network);
    EXPECT_EQ(up.network->servers, (std::vector<text::IpAddress>{text::IpAddress::v4(10, 77, 0, 2)}));
    // Nothing was handed over about split networks and no plan was given, so IPv4 as a whole goes
    // into the tunnel.
    EXPECT_TRUE(up.network->all_v4);
    // The tunnel is up once: a later hand-over changes nothing.
    EXPECT_FALSE(ours.judge(mark + " VPNGATEWAY 10.77.0.3", S::Out).up);
    EXPECT_FALSE(ours.judge(mark + " end", S::Out).up);
    EXPECT_EQ(ours.tunnel(), up);

    // A value with a line break, refused by the script, refuses the connect.
    OpenConnectJudge broken(ServerName{"vpn.example.com", 443}, mark, "qirv-occ0");
    for (const auto* line : {"TUNDEV qirv-occ0", "refused VPNGATEWAY", "end"}) (void)broken.judge(mark + " " + line);
    // The refusal is reported through the tunnel, with the name of the variable but not its value,
    // and no network is set beside it.
    EXPECT_EQ(broken.tunnel().refused,
              "openconnect handed over an unusable network: the value of VPNGATEWAY holds a line break");
    EXPECT_FALSE(broken.tunnel().network);
}

// openconnect's variables as our script hands them over, merged with the
// user's split plan.
TEST(OpenConnectHandOver, NetworkFromTheValuesAndThePlan) {
    using text::IpAddress;
    // The least that makes a usable hand-over, plus a netmask. Rows change or add a few values so
    // that the result can be put down to them; the rows for a missing value list theirs in full,
    // because with() cannot take a key away.
    const HandedValues base = {{"TUNDEV", "qirv-occ0"},
                               {"VPNGATEWAY", "10.77.0.2"},
                               {"INTERNAL_IP4_ADDRESS", "10.10.0.50"},
                               {"INTERNAL_IP4_NETMASK", "255.255.255.0"}};
    auto with = [&](HandedValues more) {
        HandedValues v = base;
        // Assigning, not just inserting, is needed: some rows replace a value of the base, such as
        // TUNDEV, and a plain insert would keep the old one.
        for (auto& [k, x] : more) v.insert_or_assign(k, x);
        return v;
    };
    auto prefixes = [](std::vector<const char*> texts) {
        std::vector<HandedPrefix> out;
        // The result is used without a check, so the texts given must be valid prefixes.
        for (const auto* t : texts) out.push_back(*parse_handed_prefix(t));
        return out;
    };
    HandedNetwork plain;
    plain.device = "qirv-occ0";
    plain.set_up_device = true;
    // The length 24 is the count of set bits in 255.255.255.0.
    plain.address4 = DeviceAddress{IpAddress::v4(10, 10, 0, 50), 24};
    plain.servers = {IpAddress::v4(10, 77, 0, 2)};
    plain.all_v4 = true;
    // Starts from the network expected for the base and applies a row's differences, so a row
    // states just what its values change.
    auto expect = [&](auto change) {
        HandedNetwork n = plain;
        change(n);
        return n;
    };

    SplitPlan exclude;  // the user's exclude mode, bypassing two networks
    exclude.bypass_v4 = {"192.168.0.0/16"};
    exclude.bypass_v6 = {"2001:db8:1::/48"};
    SplitPlan include;
    include.tunnel_by_default = false;
    include.tunnel_v4 = {"172.16.0.0/12", "10.20.0.0/16"};
    include.tunnel_v6 = {"fd10::/16"};

    const HandedValues server_lists = {
        {"CISCO_SPLIT_INC", "2"},           {"CISCO_SPLIT_INC_0_ADDR", "198.51.100.1"},
        {"CISCO_SPLIT_INC_0_MASK", "255.255.255.255"}, {"CISCO_SPLIT_INC_0_MASKLEN", "32"},
        {"CISCO_SPLIT_INC_1_ADDR", "192.0.2.7"}, {"CISCO_SPLIT_INC_1_MASKLEN", "24"},
        {"CISCO_SPLIT_EXC", "1"},           {"CISCO_SPLIT_EXC_0_ADDR", "198.51.100.128"},
        {"CISCO_SPLIT_EXC_0_MASK", "255.255.255.128"},
        {"CISCO_IPV6_SPLIT_EXC", "1"},      {"CISCO_IPV6_SPLIT_EXC_0_ADDR", "2001:db8:2::"},
        {"CISCO_IPV6_SPLIT_EXC_0_MASKLEN", "48"}};

    struct Case {
        const char* what;
        HandedValues values;
        SplitPlan plan;
        // Holds the expected network for an accepted hand-over. When empty, the refusal text below
        // is expected instead.
        std::optional<HandedNetwork> network;
        std::string refused;
    };
    const std::string not_address = "openconnect handed over a network that is not an address";
    const std::string too_many = "openconnect handed over more routes than the daemon takes";
    const std::string not_count = "openconnect handed over a route count that is not a number";
    const std::string not_ours = "openconnect handed over a device that is not the one named for it";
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
             // The two blanks between the IPv4 name servers make no empty entry, and the IPv6
             // server comes after them. The length 64 is taken from the IPv6 netmask, which is
             // written as an address with a length. An IPv6 address without an IPv6 include list
             // sends all of IPv6 into the tunnel.
             n.mtu = 1400;
             n.dns = {IpAddress::v4(10, 10, 0, 1), IpAddress::v4(10, 10, 0, 2), *text::parse_ip("fd00::1")};
             n.address6 = DeviceAddress{*text::parse_ip("fd00::5"), 64};
             n.all_v6 = true;
             n.domains = {"corp.example", "lab.corp.example"};
         }),
         ""},
        {"an IPv6 address alone is a host's",
         with({{"INTERNAL_IP6_ADDRESS", "fd00::5"}, {"INTERNAL_IP4_NETMASK", ""}}), SplitPlan{},
         expect([](HandedNetwork& n) {
             // Without a usable netmask an address stands for one host: the empty IPv4 netmask
             // gives 32, and the absent IPv6 one gives 128.
             n.address4->length = 32;
             n.address6 = DeviceAddress{*text::parse_ip("fd00::5"), 128};
             n.all_v6 = true;
         }),
         ""},
        {"exclude mode: the server's includes, its excludes and the user's bypass", with(server_lists), exclude,
         expect([&](HandedNetwork& n) {
             n.all_v4 = false;
             n.into_tunnel = prefixes({"198.51.100.1/32", "192.0.2.0/24", "10.10.0.0/24"});
             n.around_tunnel = prefixes({"198.51.100.128/25", "2001:db8:2::/48", "192.168.0.0/16", "2001:db8:1::/48"});
         }),
         ""},
        {"include mode: the user's networks alone go in", with(server_lists), include,
         expect([&](HandedNetwork& n) {
             // The user's list replaces the server's includes, and the tunnel's own network is not
             // added either. The server's excludes still apply.
             n.all_v4 = false;
             n.into_tunnel = prefixes({"172.16.0.0/12", "10.20.0.0/16", "fd10::/16"});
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
        {"a domain with a slash", with({{"CISCO_DEF_DOMAIN", "corp.example/x"}}), SplitPlan{}, std::nullopt,
         "openconnect handed over a domain that is not a host name"},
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
    // A refused value refuses the whole hand-over. This holds even for a list the plan would not
    // use: two rows pair a bad server include with the user's include mode and still expect the
    // error.
    for (const auto& c : cases) {
        auto got = openconnect_handed_network(c.values, "qirv-occ0", c.plan);
        if (c.network) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, *c.network) << c.what;
        } else {
            // The words "a network" match no refusal text, so a hand-over that was wrongly
            // accepted shows up as such in the failure.
            EXPECT_EQ(got ? std::string("a network") : got.error().message, c.refused) << c.what;
        }
    }

    // At most MAX_HANDED_ROUTES of each kind, the user's counted in.
    HandedValues many = base;
    // One such list fits the limit but two do not, whether the limit is even or odd: 10 would give
    // 6, and 12 is over; 11 would also give 6, and 12 is over again.
    const std::size_t half = MAX_HANDED_ROUTES / 2 + 1;
    many["CISCO_SPLIT_EXC"] = std::to_string(half);
    SplitPlan bypass;
    for (std::size_t i = 0; i < half; ++i) {
        const std::string key = "CISCO_SPLIT_EXC_" + std::to_string(i) + "_";
        // Spreads the index over two octets so that the networks all differ: 300 gives 10.1.44.0.
        // The user's list uses 11 as its first octet, so the two lists share no network that could
        // be merged and lower the count.
        const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
        many[key + "ADDR"] = net;
        many[key + "MASKLEN"] = "24";
        bypass.bypass_v4.push_back("11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    }
    auto full = openconnect_handed_network(many, "qirv-occ0", SplitPlan{});
    ASSERT_TRUE(full) << full.error().message;
    // The server's list alone is accepted in full, which shows that the refusal below comes from
    // adding the user's networks and not from the count handed over.
    EXPECT_EQ(full->around_tunnel.size(), half);
    auto over = openconnect_handed_network(many, "qirv-occ0", bypass);
    EXPECT_EQ(over ? std::string("a network") : over.error().message, too_many);
}

// Words are tried from left to right until one has the prefix at its start and a value behind it.
// Quotes, brackets, commas and full stops at its end are cut, but = is kept. In the second row the
// bare prefix is passed over and the later word gives pin-sha256:abc=. The prefix is matched by
// case, so PIN-SHA256 does not count.
TEST(OpenConnectProbe, PinFromOutput) {
    struct Case {
        std::string output;
        std::optional<std::string> pin;
    };
    const std::vector<Case> cases = {
        {"None of the 1 fingerprint(s) specified via --servercert match server's certificate: "
         "pin-sha256:gjGVdSxaG7q36CdRmB2137m5jINbskvNECyoLTJoc90=\n",
         "pin-sha256:gjGVdSxaG7q36CdRmB2137m5jINbskvNECyoLTJoc90="},
        {"pin-sha256: first has nothing, then --servercert pin-sha256:abc=\".\n", "pin-sha256:abc="},
        {"(pin-sha256:xyz),'", std::nullopt},  // does not begin with the prefix
        {"use --servercert pin-sha256:q1w2'),.\n", "pin-sha256:q1w2"},
        {"PIN-SHA256:abc pin-sha256:\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_probe_pin(c.output), c.pin) << c.output;
}

TEST(OpenConnectCommand, OnlyTheOptionsFileByItsNameAndTheGateway) {
    // The options file is named without a directory, so the run depends on being started where
    // that file lies.
    EXPECT_EQ(openconnect_run_args("vpn.example:443"),
              (std::vector<std::string>{"--config=openconnect.conf", "vpn.example:443"}));
    auto probe = probe_command("/usr/sbin/openconnect", "vpn.example:443");
    // The placeholder is there to be rejected: openconnect answers a pin that does not match with
    // the certificate's real one. With --non-inter it does not stop to ask a question.
    EXPECT_EQ(probe.args, (std::vector<std::string>{"--protocol=anyconnect", "vpn.example:443", "--servercert",
                                                    std::string(PLACEHOLDER_PIN), "--allow-insecure-crypto",
                                                    "--non-inter"}));
    EXPECT_FALSE(probe.stdin_pipe);
    // Eleven characters of prefix, then the base64 form of a 32-byte digest: 43 digits and one =
    // sign.
    EXPECT_EQ(PLACEHOLDER_PIN.size(), 11u + 43u + 1u);
}

TEST(OpenConnectCommand, OptionsFileHoldsEveryOptionAPinLast) {
    // The fixed part of the file, the same with and without extra options. The password itself is
    // not in it; passwd-on-stdin tells openconnect to read it from standard input.
    const std::string every = "protocol=anyconnect\nuser=alice\npasswd-on-stdin\nnon-inter\nallow-insecure-crypto\n"
                              "no-dtls\n";
    auto plain = openconnect_options_text("alice", "pin-sha256:abc=");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, every + "servercert=pin-sha256:abc=\n");
    auto extra = openconnect_options_text("alice", "pin-sha256:abc=",
                                          {"interface=qirv-occ0", "script=/bin/sh './connect-script'"});
    ASSERT_TRUE(extra) << extra.error().message;
    // The extra options stand before the pin, in their given order, and the quotes around the
    // script's path are written as they are.
    EXPECT_EQ(*extra, every + "interface=qirv-occ0\nscript=/bin/sh './connect-script'\nservercert=pin-sha256:abc=\n");
    // openconnect takes the rest of the line as the value, as it is.
    auto kept = openconnect_options_text("a b=c #d \xc3\xa9 ", "pin-sha256:abc=");
    ASSERT_TRUE(kept) << kept.error().message;
    // The value runs from the first = to the line break, so a second =, a # and the blank at the
    // end must all still be there.
    EXPECT_NE(kept->find("\nuser=a b=c #d \xc3\xa9 \n"), std::string::npos);
    // Another line the file could not carry is no option at all.
    auto bad_pin = openconnect_options_text("alice", "pin-sha256:abc=\nscript=/tmp/x");
    // The line break in the pin would add a script option of its own. The whole text is refused;
    // nothing is cut out or escaped.
    ASSERT_FALSE(bad_pin);
    EXPECT_EQ(bad_pin.error().message, "invalid OpenConnect option");
}

// The odd literals have reasons: the name with a zero byte is given its length, or it would end at
// "al", and the one with \x01 is split in two because the letters c and e after it would be read
// as more hex digits.
TEST(OpenConnectCommand, UserNamesTheFileCannotCarryAreRefused) {
    // A line break would start an option of the name's choosing; openconnect
    // drops blanks before a value and one carriage return at a line's end.
    const std::vector<std::string> refused = {
        "",        "alice\nscript=/tmp/x", "alice\r", "alice\rx", "\talice", " alice", "ali\x01" "ce",
        "alice\x7f", std::string("al\0ice", 6), "\xff\xfe",
    };
    for (const auto& name : refused) {
        auto checked = check_openconnect_user(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().message, "invalid OpenConnect user name") << name;
        // The writer repeats the check on the name, so a caller that goes straight to it gets the
        // same refusal.
        auto text = openconnect_options_text(name, "pin-sha256:abc=");
        ASSERT_FALSE(text) << name;
        EXPECT_EQ(text.error().message, "invalid OpenConnect user name") << name;
    }
    // A trailing blank passes where a leading one is refused, because openconnect drops blanks
    // just before the value. A backslash, as in a domain login, and valid UTF-8 are written
    // unchanged.
    for (const std::string name : {"alice", "alice ", "=alice", "al ice", "#alice", "\xc3\xa9mile", "DOMAIN\\alice"})
        EXPECT_TRUE(check_openconnect_user(name)) << name;
}

}  // namespace
}  // namespace qirv::vpn::in_process
