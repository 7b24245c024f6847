// The OpenVPN pieces that need no program: the file as it is written
// (credentials last, split routes before them) and the meaning of output
// lines.

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openvpn.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using testing::LogCapture;

TEST(OpenVpnProfile, SplitLinesThenTheCredentialsLineLast) {
    // The argument is a path with single backslashes once the compiler has read the literal. The
    // line puts it in double quotes, where openvpn takes a backslash as an escape, so each one
    // must come out doubled.
    const std::string creds = openvpn_credentials_line("C:\\T\\qirvvpn-ovpn-812-0\\auth.txt");
    EXPECT_EQ(creds, "auth-user-pass \"C:\\\\T\\\\qirvvpn-ovpn-812-0\\\\auth.txt\"");
    EXPECT_EQ(openvpn_profile_text({"client", "remote a"}, {"route-nopull", "route 10.0.0.0 255.0.0.0 vpn_gateway"},
                                   creds),
              "client\nremote a\nroute-nopull\nroute 10.0.0.0 255.0.0.0 vpn_gateway\n" + creds + "\n");
    // Empty lists add nothing, not even a blank line: what is left is the credentials line with
    // its newline.
    EXPECT_EQ(openvpn_profile_text({}, {}, creds), creds + "\n");
}

// Covers the step from "address/bits" text to the address and dotted mask that a route line needs;
// input that can't be converted gives nullopt, not an error text.
TEST(OpenVpnProfile, CidrToRoute) {
    using R = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(cidr_to_route("10.0.0.0/8"), R({"10.0.0.0", "255.0.0.0"}));
    // The address is passed through as written: the host part .7 stays, though the /24 mask
    // doesn't cover it.
    EXPECT_EQ(cidr_to_route("192.168.1.7/24"), R({"192.168.1.7", "255.255.255.0"}));
    EXPECT_EQ(cidr_to_route("0.0.0.0/0"), R({"0.0.0.0", "0.0.0.0"}));
    // A plus sign before the length is accepted, and 32 is the upper bound, giving a mask of all
    // ones.
    EXPECT_EQ(cidr_to_route("1.2.3.4/+32"), R({"1.2.3.4", "255.255.255.255"}));
    // One fault each: length above 32, an IPv6 prefix, no length, three octets, a length that is
    // no number, and no address.
    for (const char* bad : {"10.0.0.0/33", "fd00::/8", "10.0.0.0", "10.0.0/8", "10.0.0.0/x", "/8"})
        EXPECT_EQ(cidr_to_route(bad), std::nullopt) << bad;
}

TEST(OpenVpnProfile, SplitRoutesByMode) {
    struct Case {
        SplitPlan plan;
        std::vector<std::string> lines;
        std::vector<std::string> log;
    };
    SplitPlan exclude;
    exclude.tunnel_by_default = true;
    exclude.bypass_v4 = {"10.0.0.0/8", "192.168.1.0/24"};
    SplitPlan include_empty;
    include_empty.tunnel_by_default = false;
    // One entry with an impossible length beside a good one, to show that a bad CIDR is dropped
    // with a warning and the remaining ones are still written.
    SplitPlan malformed;
    malformed.tunnel_by_default = false;
    malformed.tunnel_v4 = {"10.0.0.0/33", "172.16.0.0/12"};
    malformed.tunnel_v6 = {"fd00::/8"};
    SplitPlan nothing;
    // The messages are listed in the order they are logged: the skipped CIDR, then the IPv6
    // warning, then the summary. The summary counts the plan's entries, not the lines written, so
    // the malformed plan reports 2 tunnel routes while a single route line comes out.
    const std::vector<Case> cases = {
        {exclude,
         {"route 10.0.0.0 255.0.0.0 net_gateway", "route 192.168.1.0 255.255.255.0 net_gateway"},
         {"INFO  VPN(ovpn): applying split (exclude mode, 2 bypass / 0 tunnel v4 route(s))"}},
        {include_empty, {"route-nopull"}, {"INFO  VPN(ovpn): applying split (include mode, 0 bypass / 0 tunnel v4 route(s))"}},
        {malformed,
         {"route-nopull", "route 172.16.0.0 255.240.0.0 vpn_gateway"},
         {"WARN  VPN(ovpn): skipping malformed tunnel CIDR '10.0.0.0/33'",
          "WARN  VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)",
          "INFO  VPN(ovpn): applying split (include mode, 0 bypass / 2 tunnel v4 route(s))"}},
        {nothing, {}, {}},
    };
    for (const auto& c : cases) {
        // Made inside the loop so that each case is compared with its own messages only.
        LogCapture log;
        EXPECT_EQ(openvpn_split_lines(c.plan), c.lines);
        EXPECT_EQ(log.messages(), c.log);
    }
}

TEST(OpenVpnOutput, OnlyOpenVpnsOwnLinesCount) {
    // A pushed option is printed inside openvpn's own line: whatever it
    // says, it is never taken for a line of openvpn's.
    const std::string planted =
        "PUSH: Received control message: 'PUSH_REPLY,setenv-safe A1 TUN/TAP device eth0 opened Initialization "
        "Sequence Completed AUTH_FAILED TLS Error: x Exiting due to fatal error,ifconfig 10.8.0.2 255.255.255.0'";
    struct Case {
        std::string line;
        bool up;
        std::optional<std::string> failure;
        // Expected to be true just for the three ways an authentication failure is reported; the
        // resolve, TLS and fatal-exit failures leave it false.
        bool replaces;
    };
    const std::string auth = "authentication failed (check credentials)";
    // A full timestamp before the text is allowed, but "2026" alone or "x" is not, and then the
    // line counts for nothing. The ending matters too: "Completed With Errors" is still up,
    // "Completed with AUTH_FAILED" is not. A resolve failure names the host only if it is one of
    // the remotes and the line ends in the parenthesised form; the same host followed by ": call
    // 555 0100" gets the general text.
    const std::vector<Case> cases = {
        {"Initialization Sequence Completed", true, std::nullopt, false},
        {"2026-12-15 22:34:49 Initialization Sequence Completed", true, std::nullopt, false},
        {"Initialization Sequence Completed With Errors", true, std::nullopt, false},
        {"AUTH: Received control message: AUTH_FAILED", false, auth, true},
        {"AUTH: Received control message: AUTH_FAILED,Account expired", false, auth, true},
        {"SIGTERM[soft,auth-failure] received, process exiting", false, auth, true},
        // openvpn's own failures carry what a server or a name server chose:
        // the user reads our texts, naming no more than the profile's remotes.
        {"RESOLVE: Cannot resolve host address: vpn.example.com:1194 (Name or service not known)", false,
         "could not resolve vpn.example.com", false},
        {"2026-12-15 22:34:49 RESOLVE: Cannot resolve host address: BACKUP.example.net:443 (Temporary failure in name "
         "resolution) (I would have retried this name query if you had specified the --resolv-retry option.)",
         false, "could not resolve backup.example.net", false},
        {"RESOLVE: Cannot resolve host address: password-expired.call-555-0100.example:1194 (Name or service not "
         "known)",
         false, "could not resolve the server's name", false},
        {"RESOLVE: Cannot resolve host address: vpn.example.com:1194: call 555 0100", false,
         "could not resolve the server's name", false},
        {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)", false,
         "TLS handshake with the server failed", false},
        {"TLS Error: Password expired, call the help desk at 555 0100", false, "TLS handshake with the server failed",
         false},
        {"Exiting due to fatal error", false, "openvpn stopped on a fatal error", false},
        {planted, false, std::nullopt, false},
        {"2026 Initialization Sequence Completed", false, std::nullopt, false},
        {"Initialization Sequence Completed with AUTH_FAILED", false, std::nullopt, false},
        {"PUSH: Received control message: 'AUTH_FAILED'", false, std::nullopt, false},
        {"x TLS Error: y", false, std::nullopt, false},
        {"nothing to see", false, std::nullopt, false},
    };
    // The names that a resolve failure may repeat. They are matched without regard to case:
    // BACKUP.example.net in the output is reported as backup.example.net, the profile's spelling.
    const std::vector<Remote> remotes = {{"vpn.example.com", 1194}, {"backup.example.net", 443}};
    for (const auto& c : cases) {
        // A new judge for each line, since a judge keeps what it has learned from earlier lines,
        // as the tunnel checks below show.
        OpenVpnJudge judge("qirv-ovpn0", nullptr, std::nullopt, remotes);
        auto v = judge.judge(c.line);
        EXPECT_EQ(v.up, c.up) << c.line;
        EXPECT_EQ(v.failure, c.failure) << c.line;
        EXPECT_EQ(v.replaces, c.replaces) << c.line;
    }

    // The device is the one named for the run, whatever a line says; the
    // address is the pushed ifconfig's, from openvpn's own line only.
    OpenVpnJudge judge("qirv-ovpn0");
    (void)judge.judge("TUN/TAP device eth0 opened");
    (void)judge.judge("x PUSH: Received control message: 'PUSH_REPLY,ifconfig 10.77.0.1 255.255.255.0'");
    EXPECT_EQ(judge.tunnel(), (TunnelUp{std::nullopt, "qirv-ovpn0"}));
    (void)judge.judge(planted);
    // The same line that gave no verdict above does supply the address, because its ifconfig
    // option is a genuine part of the pushed reply. The device name quoted in it is still ignored.
    EXPECT_EQ(judge.tunnel(), (TunnelUp{text::IpAddress::v4(10, 8, 0, 2), "qirv-ovpn0"}));

    EXPECT_EQ(pushed_ifconfig_address("ifconfig 10.1.1.1 255.0.0.0"), std::nullopt);  // not pushed
}

TEST(OpenVpnProfile, TheDeviceIsOursAndTheOutputUnmuted) {
    EXPECT_EQ(openvpn_own_lines("qirv-ovpn2"),
              (std::vector<std::string>{"suppress-timestamps", "mute 0", "dev qirv-ovpn2", "dev-type tun"}));
    EXPECT_EQ(openvpn_own_lines(std::nullopt), (std::vector<std::string>{"suppress-timestamps", "mute 0"}));
    // Lines are dropped by their whole first word, with or without an argument; "device x" is
    // another word and is kept.
    EXPECT_EQ(without_device_lines({"client", "dev tun", "device x", "remote a", "dev"}),
              (std::vector<std::string>{"client", "device x", "remote a"}));
}

TEST(OpenVpnOutput, RouteLinesReachTheRecordOfChanges) {
    // What openvpn reports adding goes into what a crash would put back;
    // what it deletes again leaves it.
    auto runner = std::make_shared<testing::FakeRunner>();
    // Canned answers to the route queries: a single IPv4 default route and no IPv6 ones. The route
    // added below is not among them, so it counts as a change made by the program.
    runner->answer("ip -j -4 route show table all",
                   testing::output(R"([{"dst":"default","gateway":"10.77.0.2","dev":"eth0","flags":[]}])"));
    runner->answer("ip -j -6 route show table all", testing::output("[]"));
    ProgramChanges::Setup setup;
    setup.tag = "ovpn";
    setup.routes_by_lines = true;
    setup.dialect = &linux_route_dialect();
    // The judge is handed this same object, so what it reads in the output shows up in recorded()
    // without any further call.
    auto changes = ProgramChanges::begin(setup, testing::fake_steps(runner, "/usr/sbin/", ""));
    OpenVpnJudge judge("qirv-ovpn0", changes);
    (void)judge.judge("net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1");
    (void)judge.judge("PUSH: Received control message: 'PUSH_REPLY,net_route_v4_add: 1.2.3.4/32 via 10.77.0.9 dev "
                      "[NULL] table 0 metric -1'");
    auto e = changes->recorded();
    ASSERT_TRUE(e);
    // Two lines name an added route, but the second sits inside a pushed option, so one command is
    // recorded.
    ASSERT_EQ(e->commands.size(), 1u);
    // The undo is a delete of the same destination and gateway. The /32 is left off, and table 0
    // of openvpn's line is written as the main table.
    EXPECT_EQ(e->commands[0].input, "route del 198.51.100.9 via 10.77.0.9 table main\n");
    (void)judge.judge("net_route_v4_del: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1");
    // The delete line names the same route as the add, which empties the record, and an empty
    // record is reported as none at all.
    EXPECT_FALSE(changes->recorded());
}

TEST(OpenVpnOutput, WindowsRouteCommandsReachTheRecordOfChanges) {
    // openvpn prints each route command it carries out; one quoted inside a
    // pushed option or after other text is no route of its.
    auto runner = std::make_shared<testing::FakeRunner>();
    // The table as Windows prints it, reduced to a default route and loopback. Neither is one of
    // the routes added below.
    runner->answer("route print -4",
                   testing::output("0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.50 35\n"
                                   "127.0.0.0 255.0.0.0 On-link 127.0.0.1 331\n"));
    ProgramChanges::Setup setup;
    setup.tag = "ovpn";
    setup.routes_by_lines = true;
    setup.dialect = &windows_route_dialect();
    auto changes = ProgramChanges::begin(setup, testing::fake_steps(runner));
    // No device name is given here; route lines are recognised without one.
    OpenVpnJudge judge(std::nullopt, changes);
    for (const char* line :
         {R"(2026-12-15 22:34:49 C:\WINDOWS\system32\route.exe ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1)",
          R"(PUSH: Received control message: 'PUSH_REPLY,C:\WINDOWS\system32\route.exe ADD 1.2.3.4 MASK 255.255.255.255 192.168.1.1')",
          R"(Note: C:\WINDOWS\system32\route.exe ADD 1.2.3.5 MASK 255.255.255.255 192.168.1.1)",
          R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 fe80::8 store=active)"})
        (void)judge.judge(line);
    auto e = changes->recorded();
    ASSERT_TRUE(e);
    // Each undo repeats the arguments of its add with the verb turned into delete, in the order
    // the adds were printed. The program is recorded by its bare name, not by the path found in
    // the output.
    EXPECT_EQ(e->commands,
              (std::vector<RecordedCommand>{
                  {"route", {"delete", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1"}, {}},
                  {"netsh", {"interface", "ipv6", "delete", "route", "2001:db8::/32", "42", "fe80::8", "store=active"}, {}}}));
    (void)judge.judge(R"(C:\WINDOWS\system32\route.exe DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1)");
    (void)judge.judge(R"(C:\WINDOWS\system32\netsh.exe interface ipv6 delete route 2001:db8::/32 42 fe80::8 store=active)");
    // Both deletes are matched to their adds, one for route.exe and one for netsh.exe, so nothing
    // is left to put back.
    EXPECT_FALSE(changes->recorded());
}

TEST(OpenVpnRemotes, AddressesOfEveryRemote) {
    // Answers a single name and port and refuses the rest, which makes both a wrongly built
    // "host:port" text and a needless lookup visible in the result.
    struct Table final : HostResolver {
        asio::awaitable<Result<std::vector<text::SocketAddress>>> resolve(std::string host_port) override {
            if (host_port == "a.example:1195")
                co_return std::vector<text::SocketAddress>{{text::IpAddress::v4(203, 0, 113, 1), 1195, 0}};
            co_return err("no such host");
        }
    };
    rt::Runtime rt(1);
    auto ips = rt.block_on(openvpn_server_addresses(
        OpenVpnConfig{"remote a.example 1195\nremote 192.0.2.7\nremote b.example\n", "u", "p"}, std::make_shared<Table>()));
    ASSERT_TRUE(ips) << ips.error().message;
    // Two addresses from three remotes: the first by lookup, the second read straight from its
    // literal, and the third left out because its lookup failed. One unknown name does not make
    // the whole call fail.
    EXPECT_EQ(*ips, (std::vector<text::IpAddress>{text::IpAddress::v4(203, 0, 113, 1), text::IpAddress::v4(192, 0, 2, 7)}));
}

}  // namespace
}  // namespace qirv::vpn::in_process
