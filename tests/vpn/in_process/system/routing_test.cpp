/*
 * Checks how the tunnel's routes go in and come off, on Windows through route.exe and netsh and on
 * Linux through ip, with a scripted runner in place of the real programs. Parser tests pass sample
 * output straight to the look-up functions. Sequence tests script a FakeRunner, install the
 * routing, compare the trace of pauses and commands in order, then run the returned undo and
 * compare again. Taking the trace empties it, so a test takes it before the undo to see the undo
 * alone. Scripted answers match by the start of the command line and stay in force until a later
 * one replaces them.
 */
#include "vpn/in_process/system/routing.h"

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::output;
using Lines = std::vector<std::string>;

// A halt's kind as the engine gives it: it passes through unchanged.
enum class Halt { Late };
// Tests compare the returned error with this whole value, so a routing step that wrapped the text
// in words of its own would fail them.
const Error HALTED = err(Halt::Late, "connection timed out");

// ---- parsers ----

text::IpAddress ip(std::string_view text) { return text::parse_ip(text).value(); }

// route.exe refuses a destination with host bits: the prefix has none.
TEST(WindowsRouting, RouteArgs) {
    const struct {
        const char* in;
        RouteArgs out;
    } cases[] = {
        {"10.0.0.0/8", {"10.0.0.0", "255.0.0.0"}},
        {"0.0.0.0/0", {"0.0.0.0", "0.0.0.0"}},
        {"192.0.2.1/32", {"192.0.2.1", "255.255.255.255"}},
        {"10.1.2.3/12", {"10.0.0.0", "255.240.0.0"}},
        {"192.168.1.7/23", {"192.168.0.0", "255.255.254.0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(route_args(testing::prefix(c.in)), c.out) << c.in;
}

// The IPv4 section of `route print -4 0.0.0.0` on an English system.
constexpr const char* ROUTE_PRINT = R"(===========================================================================
Interface List
  7...00 15 5d 01 02 03 ......Microsoft Hyper-V Network Adapter
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0     10.66.0.1       10.66.0.2      5
          0.0.0.0          0.0.0.0   192.168.1.1   192.168.1.50     35
          0.0.0.0          0.0.0.0      On-link     172.16.0.9      1
          0.0.0.0          0.0.0.0   192.168.7.1   192.168.7.50     25
          0.0.0.0          0.0.0.0   192.168.9.1   192.168.9.50     25
===========================================================================
Persistent Routes:
  Network Address          Netmask  Gateway Address  Metric
          0.0.0.0          0.0.0.0         10.9.9.9  Default
===========================================================================
)";

TEST(WindowsRouting, DefaultGatewayIsTheLowestMetricOffTheTunnel) {
    const auto tun = ip("10.66.0.2");
    // Row by row: metric 5 is on the tunnel's own address and metric 1 has On-link for a gateway,
    // so both drop out although they are the lowest. That leaves 35, 25 and 25, and the earlier of
    // the equal rows wins. The persistent route has only four columns and is not taken.
    EXPECT_EQ(find_default_gateway(ROUTE_PRINT, tun), ip("192.168.7.1"));
    // The tunnel's own route, by interface address or by gateway, never counts.
    EXPECT_EQ(find_default_gateway("0.0.0.0 0.0.0.0 10.66.0.1 10.66.0.2 5\r\n", tun), std::nullopt);
    // Here the tunnel's address stands in the gateway column while the interface is another one,
    // so testing the interface column alone would let this row through.
    EXPECT_EQ(find_default_gateway("0.0.0.0 0.0.0.0 10.66.0.2 192.168.1.5 5\n", tun), std::nullopt);
    // A metric that is no number still counts, as the largest.
    EXPECT_EQ(find_default_gateway("0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 x\n0.0.0.0 0.0.0.0 10.0.1.1 10.0.1.5 4294967295\n",
                                   tun),
              ip("10.0.0.1"));
    // In the pair above, x ties with 4294967295 and the earlier row wins. Alone, the same row must
    // still be found: a search that started from the largest value and took only smaller metrics
    // would return nothing here.
    EXPECT_EQ(find_default_gateway("0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 x\n", tun), ip("10.0.0.1"));
    // Four columns, or a gateway that is no IPv4 address: never.
    EXPECT_EQ(find_default_gateway("0.0.0.0 0.0.0.0 10.9.9.9 Default\n0.0.0.0 0.0.0.0 On-link 10.0.0.5 1\n"
                                   "0.0.0.0 0.0.0.0 fe80::1 10.0.0.5 1\n",
                                   tun),
              std::nullopt);
    EXPECT_EQ(find_default_gateway("", tun), std::nullopt);
}

// The rows after the loopback and Ethernet ones each hold an edge for the parser: a name with runs
// of spaces on a disconnected interface, an index with a plus sign, and an index that is no
// number. The sequence tests use this table too, and there wintun's index 17 becomes the IF 17 of
// the expected routes.
constexpr const char* NETSH_INTERFACES =
    "\r\n"
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 12          25        1500  connected     Ethernet\r\n"
    " 17           5        1420  connected     wintun\r\n"
    " 21          35        1500  disconnected  Wi-Fi   Direct    Virtual\r\n"
    "+22          35        1500  connected     qirvss\r\n"
    " xx          35        1500  connected     broken\r\n";

TEST(WindowsRouting, InterfaceIndexByNameIgnoringCaseAndSpacing) {
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "Wintun"), 17u);
    // Runs of spaces in the table count as one, so the name matches with single spaces. The row's
    // state is disconnected, which does not keep its index from being returned.
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "wi-fi direct virtual"), 21u);
    // The index is written +22 in the table, and the sign must not make the row unreadable.
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "qirvss"), 22u);
    // The name matches but its index is xx, so the answer is nothing rather than 0 or a
    // neighbour's index.
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "broken"), std::nullopt);
    // Name is the heading of the last column. The heading row must not pass for an interface, and
    // its first column, Idx, is no number.
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "Name"), std::nullopt);
    EXPECT_EQ(find_interface_index(NETSH_INTERFACES, "absent"), std::nullopt);
}

// ---- the command sequence ----

// The pause and the two look-ups, then the given commands.
Lines after_discovery(Lines rest) {
    // Tests put this in front of the changes they expect and compare the whole trace, which also
    // proves that no route is touched before both look-ups are done.
    Lines all = {"sleep 500", "route print -4 0.0.0.0", "netsh interface ipv4 show interfaces"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Sets up a Windows machine on which both look-ups succeed and a command without a scripted answer
// succeeds as well, so a test scripts only what should differ. The app split is replaced by a step
// that writes to the same trace as the commands, which makes its place among them part of what is
// compared.
class WindowsRoutingSequence : public ::testing::Test {
protected:
    WindowsRoutingSequence() {
        runner->answer("route print", output(ROUTE_PRINT));
        runner->answer("netsh interface ipv4 show interfaces", output(NETSH_INTERFACES));
    }

    RoutingRequest request(SplitPlan plan, const char* endpoint = "203.0.113.5") {
        return RoutingRequest{"wintun", text::parse_ip(endpoint).value(), text::parse_ip("10.66.0.2").value(),
                              std::move(plan)};
    }

    RoutingOutcome install(const RoutingRequest& req) {
        // Taken from the runner in place at this call, so a test that swaps the runner has to do
        // so before installing, or the app split lines would land in the old trace.
        auto trace = runner->trace;
        AppSplitStep step = [this, trace](const AppSplitInput& in) -> std::optional<UndoAction> {
            // Kept so that a test can look at what the routing passed on. An empty app_input
            // afterwards means the step was never reached.
            app_input = in;
            trace->push_back("app split");
            // The undo returned here leaves its own line, which shows when the app split is closed
            // in relation to the route removals.
            return UndoAction([trace] { trace->push_back("app split closed"); });
        };
        return install_windows_routing(req, testing::fake_steps(runner), step);
    }

    // Shared, and replaced by some tests with a runner that answers the look-ups differently.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::optional<AppSplitInput> app_input;
};

// The full course on Windows: every kind of route goes in, and the undo takes them off step by
// step in reverse. Within one step the removals keep the order of the adds.
TEST_F(WindowsRoutingSequence, DefaultTunnelWithABypassNetwork) {
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.0.0.0/8"});
    plan.apps = {{"C:\\a.exe", SplitAction::Bypass}};
    LogCapture logs;
    auto out = install(request(plan));
    auto& undo = out.undo;
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(runner->take(), after_discovery({
                                  "route add 203.0.113.5 MASK 255.255.255.255 192.168.7.1 METRIC 1",
                                  "route add 0.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 128.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 10.0.0.0 MASK 255.0.0.0 192.168.7.1 METRIC 1",
                                  "netsh interface ipv6 add route ::/1 interface=1 store=active",
                                  "netsh interface ipv6 add route 8000::/1 interface=1 store=active",
                                  "app split",
                              }));
    // An ASSERT, since the lines below read through the optional and must not run when the step
    // was never called.
    ASSERT_TRUE(app_input.has_value());
    EXPECT_EQ(app_input->tun_name, "wintun");
    // The app split gets the gateway found by the look-up, the same one the server and bypass
    // routes use, and need not search for it again.
    EXPECT_EQ(app_input->gateway, ip("192.168.7.1"));
    EXPECT_TRUE(app_input->tunnel_by_default);
    EXPECT_EQ(app_input->apps, plan.apps);
    // Every program by its absolute path in the system directory.
    for (const auto& p : runner->programs)
        EXPECT_TRUE(p == "C:\\Windows\\System32\\route.exe" || p == "C:\\Windows\\System32\\netsh.exe") << p;

    undo->run();
    // The server's route goes last. Were it taken off while the halves still stood, packets to the
    // server would match a half and be sent into the tunnel they are meant to carry.
    EXPECT_EQ(runner->take(), (Lines{
                                  "app split closed",
                                  "netsh interface ipv6 delete route ::/1 interface=1",
                                  "netsh interface ipv6 delete route 8000::/1 interface=1",
                                  "route delete 10.0.0.0 MASK 255.0.0.0",
                                  "route delete 0.0.0.0 MASK 128.0.0.0",
                                  "route delete 128.0.0.0 MASK 128.0.0.0",
                                  "route delete 203.0.113.5",
                              }));
    // The undo works once: a second run issues no command, so it cannot delete an equal route that
    // someone has added in between.
    undo->run();
    EXPECT_TRUE(runner->take().empty());
    // The whole log is compared, so a route that goes in must not log a line of its own. The count
    // bypass=1 comes from a plan with one bypassed network and one bypassed app, so the two are
    // not added together.
    EXPECT_EQ(logs.messages(),
              (Lines{"INFO  VPN: Windows routing — gw=192.168.7.1 endpoint=203.0.113.5 iface=wintun ifIdx=17 "
                     "tunIp=10.66.0.2 mode=exclude bypass=1 tunnel=0",
                     "INFO  VPN: IPv6 egress blackholed (leak protection)", "INFO  VPN: IPv6 blackhole removed",
                     "INFO  VPN: Windows routes restored"}));
}

// With bypass as the default, only the listed networks are drawn into the tunnel: there are no
// halves, and IPv6 is not blackholed. The server still gets its host route, so a tunnel rule that
// happened to cover its address could not capture it.
TEST_F(WindowsRoutingSequence, DefaultBypassAddsOnlyTheServerAndTunnelRoutes) {
    SplitPlan plan;
    plan.tunnel_by_default = false;
    plan.tunnel_v4 = testing::prefixes({"192.0.2.1/32"});
    auto out = install(request(plan));
    auto& undo = out.undo;
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(runner->take(), after_discovery({
                                  "route add 203.0.113.5 MASK 255.255.255.255 192.168.7.1 METRIC 1",
                                  "route add 192.0.2.1 MASK 255.255.255.255 10.66.0.2 METRIC 1 IF 17",
                                  "app split",
                              }));
    EXPECT_FALSE(app_input->tunnel_by_default);
    undo->run();
    EXPECT_EQ(runner->take(), (Lines{"app split closed", "route delete 192.0.2.1 MASK 255.255.255.255",
                                     "route delete 203.0.113.5"}));
}

// On Windows a failed add is read as a route that belongs to someone else, so its removal must not
// be in the undo. Four of the six adds fail here, in three different steps that also hold or
// follow successes.
TEST_F(WindowsRoutingSequence, RouteThatExistedBeforeIsNeverDeleted) {
    // The host route and one half-default were there already; the bypass add fails.
    runner->answer("route add 203.0.113.5", output("", 1, "The route addition failed: The object already exists."));
    runner->answer("route add 128.0.0.0", output("", 1));
    // Unlike an answer with exit code 1, this is a command that gave no exit code at all. Its
    // message must reach the log as it stands, and its route counts as not added.
    runner->fail("netsh interface ipv6 add route 8000::/1", "`netsh interface ipv6 add route 8000::/1 interface=1 "
                                                             "store=active` timed out after 15000 ms");
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.0.0.0/8"});
    runner->answer("route add 10.0.0.0", output("", 1));
    LogCapture logs;
    auto out = install(request(plan));
    auto& undo = out.undo;
    // One half went in, so the bring-up does not fail. It becomes an error only when both halves
    // are refused, as TunnelRoutesThatCannotGoInFailTheBringUp shows.
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(undo.has_value());
    // Discards the commands of the installation, leaving only the undo's in the trace.
    runner->take();
    undo->run();
    EXPECT_EQ(runner->take(), (Lines{"app split closed", "netsh interface ipv6 delete route ::/1 interface=1",
                                     "route delete 0.0.0.0 MASK 128.0.0.0"}));
    const auto messages = logs.messages();
    // A refused command is logged with its arguments, its exit code and its error output, so the
    // log tells an existing route from another failure.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "WARN  VPN: `route add 203.0.113.5 MASK 255.255.255.255 192.168.7.1 METRIC 1` exited exit code: "
                        "1: The route addition failed: The object already exists."),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "WARN  VPN: `netsh interface ipv6 add route 8000::/1 interface=1 store=active` timed out "
                        "after 15000 ms"),
              messages.end());
    // Half a blackhole is not reported as a blackhole.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "INFO  VPN: IPv6 egress blackholed (leak protection)"),
              messages.end());
}

// IPv6 networks cannot be sent into this tunnel. Such rules are reported and dropped in both
// modes, and the rest of the routing still goes in.
TEST_F(WindowsRoutingSequence, IPv6TunnelRulesWarnBeforeThePauseInEitherMode) {
    for (bool tunnel_by_default : {true, false}) {
        SplitPlan plan;
        plan.tunnel_by_default = tunnel_by_default;
        plan.tunnel_v6 = testing::prefixes({"2001:db8::/32", "fd00::/8"});
        LogCapture logs;
        // A marker at index 0, so that index 1 is the first thing the installation itself does.
        runner->trace->push_back("start");
        auto out = install(request(plan));
        auto& undo = out.undo;
        EXPECT_FALSE(out.error);
        ASSERT_TRUE(undo.has_value());
        auto messages = logs.messages();
        ASSERT_FALSE(messages.empty());
        // The count is the number of tunnel_v6 entries, two here. At index 0 the warning stands
        // before anything else that the installation logs.
        EXPECT_EQ(messages[0],
                  "WARN  VPN: 2 IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use "
                  "OpenVPN/OpenConnect for IPv6 split");
        auto trace = runner->take();
        EXPECT_EQ(trace[1], "sleep 500");
    }
}

// The blackhole takes in the whole IPv6 range, and a server with an IPv6 address lies inside it.
// For such a server the two netsh routes are left out.
TEST_F(WindowsRoutingSequence, IPv6ServerGetsNoBlackhole) {
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"192.0.2.0/24"});
    plan.bypass_v6 = testing::prefixes({"2001:db8::/32"});
    auto out = install(request(plan, "2001:db8::5"));
    auto& undo = out.undo;
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(undo.has_value());
    // The IPv4 bypass network gets its route as usual, while the bypass_v6 entry leads to no
    // command.
    EXPECT_EQ(runner->take(), after_discovery({
                                  "route add 2001:db8::5 MASK 255.255.255.255 192.168.7.1 METRIC 1",
                                  "route add 0.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 128.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 192.0.2.0 MASK 255.255.255.0 192.168.7.1 METRIC 1",
                                  "app split",
                              }));
}

TEST_F(WindowsRoutingSequence, WithoutADefaultGatewayTheTunnelRoutesGoInAnyway) {
    auto only_tunnel = std::make_shared<FakeRunner>();
    // The only default route belongs to the tunnel, by its interface address, so the search finds
    // no gateway although the output is not empty.
    only_tunnel->answer("route print", output("0.0.0.0 0.0.0.0 10.66.0.1 10.66.0.2 5\n"));
    only_tunnel->answer("netsh interface ipv4 show interfaces", output(NETSH_INTERFACES));
    runner = only_tunnel;
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.0.0.0/8"});
    LogCapture logs;
    auto out = install(request(plan));
    EXPECT_FALSE(out.error);
    ASSERT_TRUE(out.undo);
    // No server route (the route that reaches it now is more specific than
    // the halves) and no bypass route (it needs the gateway).
    EXPECT_EQ(runner->take(), after_discovery({
                                  "route add 0.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 128.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "netsh interface ipv6 add route ::/1 interface=1 store=active",
                                  "netsh interface ipv6 add route 8000::/1 interface=1 store=active",
                                  "app split",
                              }));
    // The app split still runs and is told that there is no gateway, rather than being handed the
    // tunnel's own.
    EXPECT_EQ(app_input->gateway, std::nullopt);
    auto messages = logs.messages();
    EXPECT_EQ(messages[0], "WARN  VPN: could not detect default gateway; the tunnel's routes go in without it");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "WARN  VPN: no default gateway — 1 bypass rule(s) not applied"),
              messages.end());
    out.undo->run();
    EXPECT_EQ(runner->take(), (Lines{"app split closed", "netsh interface ipv6 delete route ::/1 interface=1",
                                     "netsh interface ipv6 delete route 8000::/1 interface=1",
                                     "route delete 0.0.0.0 MASK 128.0.0.0", "route delete 128.0.0.0 MASK 128.0.0.0"}));
}

// Two ways to fail, which differ in what the caller gets: without an interface index there is an
// error and no undo, while refused halves give an error together with an undo that has to be run.
TEST_F(WindowsRoutingSequence, TunnelRoutesThatCannotGoInFailTheBringUp) {
    {
        // No interface index: nothing is changed, and the connect fails.
        auto no_netsh = std::make_shared<FakeRunner>();
        no_netsh->answer("route print", output(ROUTE_PRINT));
        // Matches by the bare program name, so any netsh command would fail, not just the look-up.
        no_netsh->fail("netsh", "failed to start `netsh interface ipv4 show interfaces`: not found");
        runner = no_netsh;
        LogCapture logs;
        auto out = install(request(SplitPlan{}));
        EXPECT_EQ(out.error, err("could not install the tunnel's routes: no interface 'wintun'"));
        EXPECT_FALSE(out.undo);
        // The trace ends with the look-ups: the index is needed for the tunnel's routes, and the
        // installation gives up before even the server's route goes in.
        EXPECT_EQ(runner->take(), (Lines{"sleep 500", "route print -4 0.0.0.0", "netsh interface ipv4 show interfaces"}));
        EXPECT_EQ(logs.messages().back(), "WARN  VPN: could not resolve interface index for 'wintun'; skipping routing");
    }
    {
        // Both halves refused: what did go in is handed back for the undo.
        runner = std::make_shared<FakeRunner>();
        runner->answer("route print", output(ROUTE_PRINT));
        runner->answer("netsh interface ipv4 show interfaces", output(NETSH_INTERFACES));
        runner->answer("route add 0.0.0.0", output("", 1));
        runner->answer("route add 128.0.0.0", output("", 1));
        auto out = install(request(SplitPlan{}));
        EXPECT_EQ(out.error, err("could not install the tunnel's routes: every route into the tunnel was refused"));
        // An error does not mean that nothing was changed. A caller that dropped the undo here
        // would leave the server's route, the IPv6 blackhole and the app split in place.
        ASSERT_TRUE(out.undo);
        runner->take();
        out.undo->run();
        // No half is removed, as neither was ours. The blackhole and the app split appear because
        // they were installed even though the halves had been refused.
        EXPECT_EQ(runner->take(), (Lines{"app split closed", "netsh interface ipv6 delete route ::/1 interface=1",
                                         "netsh interface ipv6 delete route 8000::/1 interface=1",
                                         "route delete 203.0.113.5"}));
    }
}

TEST_F(WindowsRoutingSequence, AHaltStopsBetweenTwoRoutesAndKeepsTheUndoOfThoseAdded) {
    SplitPlan plan;
    for (int i = 0; i < 2000; ++i) plan.bypass_v4.push_back(testing::prefix("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
    auto req = request(plan);
    int adds = 0;
    auto trace = runner->trace;
    // Decides by the routes already in the trace, not by how often it is asked, so the halt falls
    // after the fifth add wherever the installation places its checks. rfind with position 0 tests
    // whether a line starts with the text.
    req.halted = [trace, &adds]() -> std::optional<Error> {
        adds = static_cast<int>(std::count_if(trace->begin(), trace->end(), [](auto& l) { return l.rfind("route add", 0) == 0; }));
        if (adds >= 5) return HALTED;
        return std::nullopt;
    };
    auto out = install(req);
    // The halt itself comes back as the error, not a message about routes that could not be
    // installed.
    EXPECT_EQ(out.error, HALTED);
    // The server route, the two halves and two bypass routes; no blackhole,
    // no filters.
    EXPECT_EQ(runner->take(), after_discovery({
                                  "route add 203.0.113.5 MASK 255.255.255.255 192.168.7.1 METRIC 1",
                                  "route add 0.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 128.0.0.0 MASK 128.0.0.0 10.66.0.2 METRIC 1 IF 17",
                                  "route add 10.0.0.0 MASK 255.255.255.0 192.168.7.1 METRIC 1",
                                  "route add 10.0.1.0 MASK 255.255.255.0 192.168.7.1 METRIC 1",
                              }));
    // The app split step was never called, so the undo below has no closing line for it either.
    EXPECT_FALSE(app_input);
    ASSERT_TRUE(out.undo);
    out.undo->run();
    // The undo covers the two bypass routes that went in and none of the 1998 that were not tried.
    // The steps come off in reverse, with the server's route last again.
    EXPECT_EQ(runner->take(), (Lines{"route delete 10.0.0.0 MASK 255.255.255.0", "route delete 10.0.1.0 MASK 255.255.255.0",
                                     "route delete 0.0.0.0 MASK 128.0.0.0", "route delete 128.0.0.0 MASK 128.0.0.0",
                                     "route delete 203.0.113.5"}));
}

TEST_F(WindowsRoutingSequence, EachStepIsRecordedBeforeItsRoutesGoInAndForgottenAfterTheUndo) {
    auto record = std::make_shared<CrashRecord>();
    runner->answer("route add 128.0.0.0", output("", 1));
    auto access = testing::fake_steps(runner);
    // The test and the routing share one record, so the test sees what a later start would find
    // after a crash.
    access.record = record;
    // A null app split step is allowed: the routes go in and the split is left out.
    auto out = install_windows_routing(request(SplitPlan{}), access, nullptr);
    ASSERT_TRUE(out.undo);
    auto entries = record->entries();
    ASSERT_EQ(entries.size(), 3u);  // server route, halves, blackhole
    EXPECT_EQ(entries[0].second.kind, "routes");
    // An entry holds the undo, not the add: the program's name without its directory, its
    // arguments and, in the third field, the text for its standard input. route.exe takes no
    // input, so that field is empty.
    EXPECT_EQ(entries[0].second.commands, (std::vector<RecordedCommand>{{"route", {"delete", "203.0.113.5"}, std::nullopt}}));
    // Only the half that went in is recorded: the other was someone else's.
    EXPECT_EQ(entries[1].second.commands,
              (std::vector<RecordedCommand>{{"route", {"delete", "0.0.0.0", "MASK", "128.0.0.0"}, std::nullopt}}));
    // A finished undo must empty the record, or a later clean-up from it would run the same
    // deletes again, by then perhaps against routes of someone else.
    out.undo->run();
    EXPECT_TRUE(record->entries().empty());
}

// ---- the one route step ----

// Runs the fake, noting for each program run how many steps the crash
// record held then.
class RecordWatch final : public platform::ProcessRunner {
public:
    RecordWatch(std::shared_ptr<FakeRunner> fake, std::shared_ptr<CrashRecord> record)
        : fake_(std::move(fake)), record_(std::move(record)) {}
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        // Read before the command is passed on, so the number is what would be found in the record
        // if the process died during this very command.
        recorded.push_back(record_->entries().size());
        return fake_->run(command);
    }
    std::vector<std::size_t> recorded;

private:
    std::shared_ptr<FakeRunner> fake_;
    std::shared_ptr<CrashRecord> record_;
};

// One case for each platform's route program, both run through the same test body. Each has two
// changes of which the second is refused, and the cases differ in what becomes of the refused
// one's removal.
struct RouteStepCase {
    const char* name;
    // Held by reference, so the program description has to outlive the table of cases.
    const RouteProgram& program;
    std::vector<RouteChange> changes;  // the second one's add fails
    // Scripts the refusal in the platform's own way: an exit code for one route on Windows, an
    // error line naming a line of the batch on Linux.
    std::function<void(FakeRunner&)> second_fails;
    std::vector<RecordedCommand> recorded;  // the removal in the record once the step has run
    Lines undo;
};

std::vector<RouteStepCase> route_step_cases() {
    // Carries its add and its removal as two separate argument lists. The step runs them as given
    // and does not derive one from the other.
    auto windows = [](const char* network) {
        return RouteChange{"route", {"add", network, "MASK", "255.255.0.0", "10.66.0.2"}, {"delete", network}};
    };
    // route.exe runs once for each route, so its exit code speaks for that route alone. ip gets
    // the whole step as one batch on standard input, and -force makes it go on after a bad line.
    // Its exit code then says only that something failed, and `Command failed -:2` says that it
    // was the second line.
    return {
        // A route that was there before is never taken away...
        {"windows", windows_route_program(), {windows("10.1.0.0"), windows("10.2.0.0")},
         [](FakeRunner& r) { r.answer("route add 10.2.0.0", output("", 1, "The object already exists.")); },
         {{"route", {"delete", "10.1.0.0"}, std::nullopt}},
         {"route delete 10.1.0.0"}},
        // ...unless only ours can be: the removal names our mark, so an
        // equal route of someone else's stays, and one a crashed run of ours
        // left goes.
        {"linux", linux_route_program(),
         {linux_route("10.1.0.0/16", {"dev", "qtun0"}, "qtun0"), linux_route("10.2.0.0/16", {"dev", "qtun0"}, "qtun0")},
         [](FakeRunner& r) { r.answer("ip -force -batch -", output("", 1, "RTNETLINK answers: File exists\nCommand failed -:2\n")); },
         {{"ip",
           {"-force", "-batch", "-"},
           "route del 10.1.0.0/16 dev qtun0 proto 75\nroute del 10.2.0.0/16 dev qtun0 proto 75\n"}},
         {"ip -force -batch -", "< route del 10.1.0.0/16 dev qtun0 proto 75", "< route del 10.2.0.0/16 dev qtun0 proto 75"}},
    };
}

TEST(RouteStep, AFailedAddIsTakenAwayOnlyWhereOnlyOursCanBe) {
    for (const auto& c : route_step_cases()) {
        auto fake = std::make_shared<FakeRunner>();
        c.second_fails(*fake);
        auto record = std::make_shared<CrashRecord>();
        auto watch = std::make_shared<RecordWatch>(fake, record);
        // One set of arguments serves both cases, because the trace names a program without its
        // directory.
        auto access = testing::fake_steps(fake, "/usr/sbin/", "");
        // Puts the watch between the step and the fake, so every command is counted against the
        // record and then answered and traced by the fake.
        access.runner = watch;
        access.record = record;
        LogCapture logs;
        ChangeList list(access, c.program, nullptr);
        // One flag for each change, in the order given. The refused Linux route is false here too,
        // although its removal is kept: the flag tells whether the add worked, not whether there
        // is something to undo.
        EXPECT_EQ(list.apply(c.changes, "into the tunnel"), (std::vector<bool>{true, false})) << c.name;
        // The step was in the crash record before any of its routes went in.
        ASSERT_FALSE(watch->recorded.empty()) << c.name;
        // A count of 0 would mean that a route went in while the record knew nothing of it, and a
        // crash at that moment would leave the route behind.
        for (std::size_t n : watch->recorded) EXPECT_EQ(n, 1u) << c.name;
        ASSERT_EQ(record->entries().size(), 1u) << c.name;
        EXPECT_EQ(record->entries()[0].second.commands, c.recorded) << c.name;
        const auto messages = logs.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "WARN  VPN: 1 of 2 route(s) into the tunnel not added: the destination is routed already, "
                            "or the route was refused"),
                  messages.end())
            << c.name;
        (void)fake->take();
        // In the Linux case the scripted answer is still in force, so the removal batch reports a
        // failed line as well. The record must be emptied all the same.
        list.finish().run();
        EXPECT_EQ(fake->take(), c.undo) << c.name;
        EXPECT_TRUE(record->entries().empty()) << c.name;
    }
}

// Every route of a step that went in a device which is gone by the undo went
// with it: nothing is run, the record is forgotten. A step with a route
// elsewhere is undone whole.
TEST(RouteStep, AGoneDeviceTookItsRoutes) {
    // Covers the three outcomes: skipped because the device is gone, run because it is still
    // there, and run without asking because one route of the step does not belong to the device.
    const struct {
        const char* name;
        bool with_a_route_elsewhere;
        bool device_there;
        std::size_t removals;
    } cases[] = {
        {"gone", false, false, 0},
        {"there", false, true, 1},
        {"gone, with a route elsewhere", true, false, 1},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeRunner>();
        auto record = std::make_shared<CrashRecord>();
        auto access = testing::fake_steps(fake, "/usr/sbin/", "");
        access.record = record;
        std::vector<std::string> asked;
        // Notes each device asked about, so the test can tell a removal skipped after a look from
        // one decided without looking.
        access.device_exists = [&](std::string_view dev) {
            asked.emplace_back(dev);
            return c.device_there;
        };
        std::vector<RouteChange> changes = {linux_route("10.1.0.0/16", {"dev", "qtun0"}, "qtun0")};
        // An unreachable route names no device and outlives the tunnel's, so a step that holds it
        // cannot be skipped on the device's account.
        if (c.with_a_route_elsewhere) changes.push_back(linux_route("unreachable", {"10.1.0.1/32"}));
        ChangeList list(access, linux_route_program(), nullptr);
        (void)list.apply(changes, "into the tunnel");
        (void)fake->take();
        list.finish().run();
        const auto undo = fake->take();
        // Counts the batches, not their lines: a step is removed with one run of ip, however many
        // routes it has.
        EXPECT_EQ(static_cast<std::size_t>(std::count(undo.begin(), undo.end(), "ip -force -batch -")), c.removals)
            << c.name;
        // The device is asked about exactly once for a step that lies wholly in it, and not at all
        // for the mixed step, where the answer would change nothing.
        EXPECT_EQ(asked, c.with_a_route_elsewhere ? Lines{} : Lines{"qtun0"}) << c.name;
        EXPECT_TRUE(record->entries().empty()) << c.name;
    }
}

// A halt stops the steps: one not begun is not tried (nothing recorded),
// one of several programs stops between two, and only what went in is
// undone; a halt is no refusal to warn about.
TEST(RouteStep, AHaltStopsTheSteps) {
    auto fake = std::make_shared<FakeRunner>();
    auto record = std::make_shared<CrashRecord>();
    auto access = testing::fake_steps(fake);
    access.record = record;
    int asked = 0;
    HaltCheck halted = [&]() -> std::optional<Error> {
        if (++asked > 2) return HALTED;
        return std::nullopt;
    };
    auto route = [](const char* network) {
        return RouteChange{"route", {"add", network}, {"delete", network}};
    };
    LogCapture logs;
    ChangeList list(access, windows_route_program(), halted);
    // Asked before the step, then before the second route.
    EXPECT_EQ(list.apply({route("10.1.0.0"), route("10.2.0.0"), route("10.3.0.0")}, "around the tunnel"),
              (std::vector<bool>{true, true, false}));
    EXPECT_EQ(list.stopped(), HALTED);
    // Once stopped, a further step returns an empty list, not one false for each change, so a
    // caller must not index the flags without looking at the size.
    EXPECT_TRUE(list.apply({route("10.4.0.0")}, "around the tunnel").empty());
    EXPECT_EQ(fake->take(), (Lines{"route add 10.1.0.0", "route add 10.2.0.0"}));
    ASSERT_EQ(record->entries().size(), 1u);
    // The third route was never tried, so its removal is not in the record: two commands for the
    // two routes that went in.
    EXPECT_EQ(record->entries()[0].second.commands.size(), 2u);
    list.finish().run();
    EXPECT_EQ(fake->take(), (Lines{"route delete 10.1.0.0", "route delete 10.2.0.0"}));
    EXPECT_TRUE(record->entries().empty());
    // The third flag is false just as for a refused route, so this makes sure that the warning is
    // not worked out from the flags alone.
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("not added"), std::string::npos) << m;
}

// ---- Linux over ip ----

constexpr const char* IP_DEFAULT_ROUTES =
    R"([{"dst":"default","gateway":"10.66.0.1","dev":"qtun0","flags":[]},)"
    R"({"dst":"default","gateway":"192.168.1.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]},)"
    R"({"dst":"default","dev":"ppp0","flags":[]},)"
    R"({"dst":"default","gateway":"192.168.7.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]}])";

TEST(LinuxRouting, ParsersReadIpJson) {
    // The first route has no metric and would win with 0, but it goes through the tunnel device.
    // The one on ppp0 names no gateway. Of the other two, 100 beats 600, which gives eth0 although
    // it is listed last.
    EXPECT_EQ(find_linux_default_gateway(IP_DEFAULT_ROUTES, "qtun0", ip("10.66.0.2")),
              (LinuxGateway{ip("192.168.7.1"), "eth0"}));
    // A route without a metric has metric 0.
    EXPECT_EQ(find_linux_default_gateway(IP_DEFAULT_ROUTES, "other", ip("10.66.0.2")),
              (LinuxGateway{ip("10.66.0.1"), "qtun0"}));
    EXPECT_EQ(find_linux_default_gateway("[]", "qtun0", ip("10.66.0.2")), std::nullopt);
    // Output that cannot be parsed is treated like an empty list: no gateway, and no exception for
    // the caller to handle.
    EXPECT_EQ(find_linux_default_gateway("not json", "qtun0", ip("10.66.0.2")), std::nullopt);
    EXPECT_EQ(find_linux_interface_index(R"([{"ifindex":7,"ifname":"qtun0","flags":["UP"]}])", "qtun0"), 7u);
    // The name in the answer has to match the device asked for, so the index of another interface
    // is never taken for the tunnel's.
    EXPECT_EQ(find_linux_interface_index(R"([{"ifindex":7,"ifname":"other"}])", "qtun0"), std::nullopt);
    EXPECT_EQ(find_linux_interface_index("", "qtun0"), std::nullopt);
}

// Linux goes on as soon as the device reports up, within the fixed pause's
// bound; without a way to ask, it pauses as Windows does.
TEST(LinuxRouting, WaitsForTheDeviceToReportUpWithinThePause) {
    // The wait is a loop of looks with a pause of 5 after each that finds the device down. A
    // device up at the third look costs two pauses, and one that never comes up costs 100, which
    // adds up to the same 500 as the fixed pause.
    const struct {
        const char* name;
        int up_after_looks;  // -1: never
        bool can_ask;
        Lines sleeps;
    } cases[] = {
        {"up at once", 0, true, {}},
        {"up at the third look", 2, true, {"sleep 5", "sleep 5"}},
        {"never up", -1, true, Lines(100, "sleep 5")},
        {"no way to ask", 0, false, {"sleep 500"}},
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<FakeRunner>();
        auto access = testing::fake_steps(runner, "/usr/sbin/", "");
        int looks = 0;
        std::vector<std::string> asked;
        // Leaving device_up unset is the case with no way to ask, which must fall back to the
        // single fixed pause.
        if (c.can_ask)
            access.device_up = [&](std::string_view dev) {
                asked.emplace_back(dev);
                // looks++ hands over the old count, so with 2 the looks see 0, 1 and 2 and only
                // the third reports up. The test for a negative value comes first and makes -1
                // report down for good.
                return c.up_after_looks >= 0 && looks++ >= c.up_after_looks;
            };
        // The runner has no answers for the look-ups, so the result of the installation is
        // dropped. Only the beginning of the trace matters here.
        RoutingRequest req{"qtun0", text::parse_ip("203.0.113.5").value(), text::parse_ip("10.66.0.2").value(), {}};
        (void)install_linux_routing(req, access, nullptr);
        Lines trace = runner->take();
        // Makes sure that the trace is long enough for the range and the index used below.
        ASSERT_GE(trace.size(), c.sleeps.size() + 1) << c.name;
        EXPECT_EQ(Lines(trace.begin(), trace.begin() + std::ptrdiff_t(c.sleeps.size())), c.sleeps) << c.name;
        // The gateway look-up follows the last pause at once, so there is no pause beyond those
        // expected, and a device that never reports up does not stop the routing.
        EXPECT_EQ(trace[c.sleeps.size()], "ip -j -4 route show default") << c.name;
        for (const auto& a : asked) EXPECT_EQ(a, "qtun0") << c.name;
    }
}

TEST(LinuxRouting, BatchFailuresAndRouteLookups) {
    // Only the `Command failed -:N` lines count, while the explanations between them are passed
    // over. The numbers start at 1, as ip counts lines, so 2 stands for the second route of the
    // batch.
    EXPECT_EQ(failed_batch_lines("RTNETLINK answers: File exists\nCommand failed -:2\nCannot find device \"x\"\n"
                                 "Command failed -:14\n"),
              (std::vector<std::size_t>{2, 14}));
    EXPECT_TRUE(failed_batch_lines("").empty());
    EXPECT_EQ(parse_linux_route_get(R"([{"dst":"10.9.1.1","gateway":"10.5.0.2","dev":"eth1","prefsrc":"10.5.0.1"}])"),
              (LinuxGateway{ip("10.5.0.2"), "eth1"}));
    // No gateway in the answer means that the address is on a directly attached network. The
    // device is still returned, which keeps this apart from having found no way at all.
    EXPECT_EQ(parse_linux_route_get(R"([{"dst":"10.5.0.7","dev":"eth1","prefsrc":"10.5.0.1"}])"), (LinuxGateway{std::nullopt, "eth1"}));
    EXPECT_EQ(parse_linux_route_get(""), std::nullopt);
    // A gateway that is no address names no way.
    EXPECT_EQ(parse_linux_route_get(R"([{"dst":"10.9.1.1","gateway":"via-eth1","dev":"eth1"}])"), std::nullopt);
}

// The Linux counterpart of the Windows fixture, with a crash record attached for every test. The
// traces begin with the fixed pause, since the access set up here offers no device_up to ask.
class LinuxRoutingSequence : public ::testing::Test {
protected:
    LinuxRoutingSequence() {
        runner->answer("ip -j -4 route show default", output(IP_DEFAULT_ROUTES));
        runner->answer("ip -j link show dev qtun0", output(R"([{"ifindex":7,"ifname":"qtun0"}])"));
        access.record = record;
    }
    RoutingRequest request(SplitPlan plan) {
        return RoutingRequest{"qtun0", text::parse_ip("203.0.113.5").value(), text::parse_ip("10.66.0.2").value(), plan};
    }
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<CrashRecord> record = std::make_shared<CrashRecord>();
    // Built from runner, so it has to stay declared below it: members are initialized in the order
    // of their declaration.
    SystemAccess access = testing::fake_steps(runner, "/usr/sbin/", "");
};

TEST_F(LinuxRoutingSequence, OneIpPerStepAndOnlyOurRoutesComeOff) {
    // The second bypass route was there already: it may be ours, left by a
    // crashed run, so its removal stays (it takes only a route marked ours).
    runner->answer("ip -force -batch -", output("", 1, "RTNETLINK answers: File exists\nCommand failed -:2\n"));
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.1.2.3/8", "198.51.100.0/24"});
    auto out = install_linux_routing(request(plan), access, nullptr);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "sleep 500",
                                  "ip -j -4 route show default",
                                  "ip -j link show dev qtun0",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 0.0.0.0/1 dev qtun0 proto 75",
                                  "< route add 128.0.0.0/1 dev qtun0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.0.0.0/8 via 192.168.7.1 dev eth0 proto 75",
                                  "< route add 198.51.100.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add blackhole ::/1 proto 75",
                                  "< route add blackhole 8000::/1 proto 75",
                              }));
    // Each step's removal was recorded before its routes went in.
    EXPECT_EQ(record->entries().size(), 4u);
    out.undo->run();
    // The steps come off in reverse, each with the lines of its add turned into del. The refused
    // second lines are there too: proto 75 limits a delete to routes with our mark, so an equal
    // route without it stays.
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del blackhole ::/1 proto 75",
                                  "< route del blackhole 8000::/1 proto 75",
                                  "ip -force -batch -",
                                  "< route del 10.0.0.0/8 via 192.168.7.1 dev eth0 proto 75",
                                  "< route del 198.51.100.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 0.0.0.0/1 dev qtun0 proto 75",
                                  "< route del 128.0.0.0/1 dev qtun0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(LinuxRoutingSequence, RoutesThroughATunnelDeviceThatIsGoneAreNotRemovedAgain) {
    // The device goes before its routes are undone at a tear-down, and takes
    // them with it; those around it, the server's and the bypass routes, stay
    // until removed.
    const Lines server = {"ip -force -batch -", "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75"};
    const Lines bypass = {"ip -force -batch -", "< route del 10.0.0.0/8 via 192.168.7.1 dev eth0 proto 75"};
    const Lines blackhole = {"ip -force -batch -", "< route del blackhole ::/1 proto 75",
                             "< route del blackhole 8000::/1 proto 75"};
    const Lines halves = {"ip -force -batch -", "< route del 0.0.0.0/1 dev qtun0 proto 75",
                          "< route del 128.0.0.0/1 dev qtun0 proto 75"};
    const Lines rules = {"ip -force -batch -", "< route del 10.1.0.0/16 dev qtun0 proto 75"};
    // Puts the parts together in the order of the undo, so every case below reads as the list of
    // steps that must still be removed.
    auto join = [](std::vector<Lines> parts) {
        Lines all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* name;
        bool tunnel_by_default;
        bool device_there;
        Lines removal;
    } cases[] = {
        {"everything, device gone", true, false, join({blackhole, bypass, server})},
        {"everything, device there", true, true, join({blackhole, bypass, halves, server})},
        {"only the rules, device gone", false, false, server},
        {"only the rules, device there", false, true, join({rules, server})},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        // Set anew on each turn of the loop, because it refers to that turn's asked and c. The
        // undo has to run before the turn ends.
        access.device_exists = [&](std::string_view dev) {
            asked.emplace_back(dev);
            return c.device_there;
        };
        SplitPlan plan;
        plan.tunnel_by_default = c.tunnel_by_default;
        // Both lists are filled in both modes, which shows that only one of them counts: the
        // bypass networks when everything is tunnelled, the tunnel networks when only the rules
        // are.
        plan.bypass_v4 = testing::prefixes({"10.0.0.0/8"});
        plan.tunnel_v4 = testing::prefixes({"10.1.0.0/16"});
        auto out = install_linux_routing(request(plan), access, nullptr);
        ASSERT_TRUE(out.undo) << c.name;
        EXPECT_FALSE(out.error) << c.name;
        (void)runner->take();
        out.undo->run();
        EXPECT_EQ(runner->take(), c.removal) << c.name;
        // Only the step inside the tunnel asks. The routes through eth0 and the blackhole are
        // removed without a look, and the device is asked about once for the step, not once for
        // each route.
        EXPECT_EQ(asked, Lines{"qtun0"}) << c.name;
        // What was recorded for a crash is gone either way.
        EXPECT_TRUE(record->entries().empty()) << c.name;
    }
}

TEST_F(LinuxRoutingSequence, TwoThousandRulesAreOneCommand) {
    SplitPlan plan;
    plan.tunnel_by_default = false;
    for (int i = 0; i < 2000; ++i) plan.tunnel_v4.push_back(testing::prefix("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
    auto out = install_linux_routing(request(plan), access, nullptr);
    ASSERT_TRUE(out.undo);
    auto trace = runner->take();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ip -force -batch -"), 2);  // server, tunnel rules
    // The pause and two look-ups make 3, the two runs of ip another 2, the server's route 1 and
    // the rules 2000.
    EXPECT_EQ(trace.size(), 3u + 2u + 1u + 2000u);
    // The last rule is i = 1999, which is 7 * 256 + 207. Finding it at the very end shows that the
    // batch is neither cut short nor reordered.
    EXPECT_EQ(trace.back(), "< route add 10.7.207.0/24 dev qtun0 proto 75");
}

TEST_F(LinuxRoutingSequence, WithoutADefaultGatewayTheServerKeepsTheWayItIsReached) {
    // Replaces the answer given in the fixture's constructor, so the look-up succeeds but finds no
    // default route.
    runner->answer("ip -j -4 route show default", output("[]"));
    // The way the system reaches the server at the moment, asked for only because there is no
    // default gateway. Pinning it as a host route keeps it in force once the halves are in.
    runner->answer("ip -j -4 route get 203.0.113.5", output(R"([{"dst":"203.0.113.5","gateway":"10.5.0.2","dev":"eth1"}])"));
    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.0.0.0/8"});
    auto out = install_linux_routing(request(plan), access, nullptr);
    EXPECT_FALSE(out.error);
    // The server's route uses the gateway and device of the route get answer. The bypass network
    // is missing from the batches: that answer holds for the server only and is not taken as a
    // gateway for other destinations.
    EXPECT_EQ(runner->take(), (Lines{
                                  "sleep 500",
                                  "ip -j -4 route show default",
                                  "ip -j -4 route get 203.0.113.5",
                                  "ip -j link show dev qtun0",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 10.5.0.2 dev eth1 proto 75",
                                  "ip -force -batch -",
                                  "< route add 0.0.0.0/1 dev qtun0 proto 75",
                                  "< route add 128.0.0.0/1 dev qtun0 proto 75",
                                  "ip -force -batch -",
                                  "< route add blackhole ::/1 proto 75",
                                  "< route add blackhole 8000::/1 proto 75",
                              }));
    // A server on a directly attached network needs no route of its own.
    runner->answer("ip -j -4 route get 203.0.113.5", output(R"([{"dst":"203.0.113.5","dev":"eth1"}])"));
    // A second installation on the same runner, whose other answers still hold.
    out = install_linux_routing(request(SplitPlan{}), access, nullptr);
    auto trace = runner->take();
    // Indexes 0 to 3 are the pause and the three look-ups. The first batch after them is already
    // the halves, so no host route was added for the server.
    EXPECT_EQ(trace[4], "ip -force -batch -");
    EXPECT_EQ(trace[5], "< route add 0.0.0.0/1 dev qtun0 proto 75");
}

TEST_F(LinuxRoutingSequence, NoTunnelDeviceOrNoRouteIntoItFails) {
    // The Linux look-up fails by exit code, and the result is the same error as on Windows, naming
    // the missing interface.
    runner->answer("ip -j link show dev qtun0", output("", 1, "Device \"qtun0\" does not exist."));
    auto out = install_linux_routing(request(SplitPlan{}), access, nullptr);
    EXPECT_EQ(out.error, err("could not install the tunnel's routes: no interface 'qtun0'"));
    // Nothing may be recorded when no step was begun, or a later start would try to remove routes
    // that never went in.
    EXPECT_TRUE(record->entries().empty());

    runner->answer("ip -j link show dev qtun0", output(R"([{"ifindex":7,"ifname":"qtun0"}])"));
    // Names both lines of a two-route batch, so the two halves are refused together. The same
    // answer meets the other batches, the server's among them.
    runner->answer("ip -force -batch -", output("", 1, "Command failed -:1\nCommand failed -:2\n"));
    out = install_linux_routing(request(SplitPlan{}), access, nullptr);
    EXPECT_EQ(out.error, err("could not install the tunnel's routes: every route into the tunnel was refused"));
    // Even with every add refused there is an undo, because on Linux the removal of a refused
    // route is kept. Running it is what empties the record.
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_TRUE(record->entries().empty());
}

}  // namespace
}  // namespace qirv::vpn::in_process
