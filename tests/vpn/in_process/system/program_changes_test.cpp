// On Windows: openvpn's route commands as it prints them, route print's
// table, and what is put back from them after openvpn, however it ended.

#include "text/decimal.h"
#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/program_changes.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

using testing::output;

// The destination's text as a value; a bare address is its host.
text::IpAddressWithLength dst(std::string_view text) { return text::parse_ip_address_with_length(text).value(); }

// The gateway's text as a value; empty: none.
std::optional<text::IpAddress> gateway(std::string_view text) {
    // None stands for an on-link route. For other text, value() throws when it does not parse, so
    // a typing error in a test's table shows at once.
    if (text.empty()) return std::nullopt;
    return text::parse_ip(text).value();
}

// An IPv6 route's interface index as a value; empty: any.
RouteInterface index(std::string_view text) {
    // Only decimal text is taken as an index; an interface given by its address is filled in by
    // listed() instead.
    if (text.empty()) return {};
    return text::parse_u32_decimal(text).value();
}

// A route as a command names it: the metric is empty, and the interface is either open or an IPv6
// index.
SystemRoute named(std::string_view to, std::string_view via, std::string_view dev = {}) {
    return SystemRoute{dst(to), gateway(via), index(dev), {}};
}

// A route as route print lists it: the interface is the address in that row's Interface column,
// and the metric is present. named() and listed() thus give different values for the same route,
// which is why windows_route_names is needed to match them.
SystemRoute listed(std::string_view to, std::string_view via, std::string_view iface, std::uint32_t metric) {
    return SystemRoute{dst(to), gateway(via), text::parse_ip(iface).value(), metric};
}

// Two forms are read, route.exe for IPv4 and netsh.exe for IPv6, each with its full path and
// nothing around it. What comes out has the same shape as named() builds, so the expected values
// can be written as short text.
TEST(WindowsProgramRoutes, OpenVpnRouteCommandsByTheirWholeForm) {
    // An empty parsed value means the line must be refused.
    struct Case {
        std::string line;
        std::optional<RouteLine> parsed;
    };
    const std::vector<Case> cases = {
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1)",
         RouteLine{true, named("10.77.0.2", "192.168.1.1")}},
        {R"(C:\WINDOWS\system32\route.exe ADD 198.51.100.0 MASK 255.255.255.0 10.8.0.1 METRIC 5 IF 17)",
         RouteLine{true, named("198.51.100.0/24", "10.8.0.1")}},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.0.0.0 MASK 255.0.0.0 10.8.0.1 IF 17)",
         RouteLine{true, named("10.0.0.0/8", "10.8.0.1")}},
        {R"(c:\Windows\System32\ROUTE.EXE DELETE 10.77.0.2 MASK 255.255.255.255 192.168.1.1)",
         RouteLine{false, named("10.77.0.2", "192.168.1.1")}},
        {R"(C:\WINDOWS\system32\route.exe DELETE 0.0.0.0 MASK 0.0.0.0 192.168.1.1)",
         RouteLine{false, named("0.0.0.0/0", "192.168.1.1")}},
        {R"(C:\WINDOWS\system32\route.exe ADD 128.0.0.0 MASK 128.0.0.0 10.8.0.1)",
         RouteLine{true, named("128.0.0.0/1", "10.8.0.1")}},
        // Host bits kept: not the network 10.77.0.0/24.
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.5 MASK 255.255.255.0 10.8.0.1)",
         RouteLine{true, named("10.77.0.5/24", "10.8.0.1")}},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/0 42 store=active)",
         RouteLine{true, named("::/0", "", "42")}},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 fe80::8 store=active)",
         RouteLine{true, named("2001:db8::/32", "fe80::8", "42")}},
        {R"(D:\Win\system32\NETSH.exe interface ipv6 delete route 2001:DB8:0::/32 42 store=active)",
         RouteLine{false, named("2001:db8::/32", "", "42")}},
        // Quoted by a pushed option, or with anything before or after.
        {R"(PUSH: Received control message: 'PUSH_REPLY,C:\WINDOWS\system32\route.exe ADD 1.2.3.4 MASK 255.255.255.255 10.8.0.1')",
         std::nullopt},
        {R"(x C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1 x)", std::nullopt},
        // Not openvpn's shape.
        {R"(route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1)", std::nullopt},
        {R"(C:\WINDOWS\system32\myroute.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe add 10.77.0.2 mask 255.255.255.255 192.168.1.1)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe DELETE 10.77.0.2 MASK 255.255.255.255 192.168.1.1 METRIC 5)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1 IF 17 METRIC 5)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 192.168.1.1 METRIC x)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.0 MASK 255.0.255.0 192.168.1.1)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe ADD 10.77.0.2 MASK 255.255.255.255 2001:db8::1)", std::nullopt},
        {R"(C:\WINDOWS\system32\route.exe PRINT)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 fe80::8)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/129 42 store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::1 42 store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 10.0.0.0/8 42 store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 Ethernet store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 10.8.0.1 store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ipv6 set address 17 2001:db8::2 store=active)", std::nullopt},
        {R"(C:\WINDOWS\system32\netsh.exe interface ip set address 17 static 10.8.0.2 255.255.255.0)", std::nullopt},
        {"net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1", std::nullopt},
        {"", std::nullopt},
    };
    // The line is printed with a failure, as the rows have no other name.
    for (const auto& c : cases) EXPECT_EQ(parse_openvpn_windows_route_line(c.line), c.parsed) << c.line;
}

// `route print -4` on an English system while openvpn runs.
constexpr const char* ROUTE_PRINT = R"(===========================================================================
Interface List
 17...00 ff 3e 4b 5c 6d ......TAP-Windows Adapter V9
  7...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     35
          0.0.0.0        128.0.0.0         10.8.0.1        10.8.0.2    259
         10.8.0.0    255.255.255.0         On-link         10.8.0.2    259
        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331
      203.0.113.7  255.255.255.255      192.168.1.1    192.168.1.50     36
        224.0.0.0        240.0.0.0         On-link    192.168.1.50    291
===========================================================================
Persistent Routes:
  Network Address          Netmask  Gateway Address  Metric
         10.1.0.0      255.255.0.0      192.168.1.1       1
          0.0.0.0          0.0.0.0      192.168.1.1  Default
===========================================================================
)";

TEST(WindowsProgramRoutes, RoutePrintsActiveRoutes) {
    auto routes = parse_route_print(ROUTE_PRINT);
    // Stops here on a failure, since the next check dereferences the result.
    ASSERT_TRUE(routes) << routes.error().message;
    EXPECT_EQ(*routes, (std::vector<SystemRoute>{
                           listed("0.0.0.0/0", "192.168.1.1", "192.168.1.50", 35),
                           listed("0.0.0.0/1", "10.8.0.1", "10.8.0.2", 259),
                           listed("10.8.0.0/24", "", "10.8.0.2", 259),
                           listed("127.0.0.0/8", "", "127.0.0.1", 331),
                           listed("203.0.113.7", "192.168.1.1", "192.168.1.50", 36),
                           listed("224.0.0.0/4", "", "192.168.1.50", 291),
                       }));
    // On-link in another language, in more than one word; a row whose mask
    // has gaps is no route of ours.
    auto german = parse_route_print("      192.168.1.0    255.255.255.0   Auf Verbindung    192.168.1.50    291\r\n"
                                    "      10.0.0.0    255.0.255.0   192.168.1.1    192.168.1.50    291\r\n");
    // The row with the broken mask is passed over without failing the whole listing.
    ASSERT_TRUE(german);
    // "Auf Verbindung" makes six words of the row instead of five, so the interface and metric
    // cannot be found by counting columns from the left.
    EXPECT_EQ(*german, (std::vector<SystemRoute>{listed("192.168.1.0/24", "", "192.168.1.50", 291)}));
    // Text without a single active row is an error, not an empty table. The last one has only four
    // columns, as a persistent route does. Read as an empty table, such output would make each
    // later route look new.
    for (const char* bad : {"", "The requested operation requires elevation.\r\n",
                            "10.1.0.0 255.255.0.0 192.168.1.1 1\n"})
        EXPECT_FALSE(parse_route_print(bad)) << bad;
}

// Checks the commands that undo a change in either direction, then which listed route a command's
// route stands for.
TEST(WindowsProgramRoutes, CommandsAndTheRoutesTheyName) {
    using Args = std::vector<std::string>;
    // The removal undoes an add of the route, the restore undoes a delete of it.
    struct Case {
        SystemRoute route;
        RecordedCommand removal;
        RecordedCommand restore;
    };
    const std::vector<Case> cases = {
        {listed("0.0.0.0/0", "192.168.1.1", "192.168.1.50", 35),
         {"route", Args{"delete", "0.0.0.0", "MASK", "0.0.0.0", "192.168.1.1"}, {}},
         {"route", Args{"add", "0.0.0.0", "MASK", "0.0.0.0", "192.168.1.1"}, {}}},
        {listed("203.0.113.7", "192.168.1.1", "192.168.1.50", 36),
         {"route", Args{"delete", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1"}, {}},
         {"route", Args{"add", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1"}, {}}},
        // On-link: through the interface's own address.
        {listed("10.8.0.0/24", "", "10.8.0.2", 259),
         {"route", Args{"delete", "10.8.0.0", "MASK", "255.255.255.0", "10.8.0.2"}, {}},
         {"route", Args{"add", "10.8.0.0", "MASK", "255.255.255.0", "10.8.0.2"}, {}}},
        {named("2001:db8::/32", "fe80::8", "42"),
         {"netsh", Args{"interface", "ipv6", "delete", "route", "2001:db8::/32", "42", "fe80::8", "store=active"}, {}},
         {"netsh", Args{"interface", "ipv6", "add", "route", "2001:db8::/32", "42", "fe80::8", "store=active"}, {}}},
        {named("10.77.0.5/24", "10.8.0.1"),
         {"route", Args{"delete", "10.77.0.5", "MASK", "255.255.255.0", "10.8.0.1"}, {}},
         {"route", Args{"add", "10.77.0.5", "MASK", "255.255.255.0", "10.8.0.1"}, {}}},
        {named("fd00::5", "", "42"),
         {"netsh", Args{"interface", "ipv6", "delete", "route", "fd00::5/128", "42", "store=active"}, {}},
         {"netsh", Args{"interface", "ipv6", "add", "route", "fd00::5/128", "42", "store=active"}, {}}},
        {named("::/0", "", "42"),
         {"netsh", Args{"interface", "ipv6", "delete", "route", "::/0", "42", "store=active"}, {}},
         {"netsh", Args{"interface", "ipv6", "add", "route", "::/0", "42", "store=active"}, {}}},
    };
    // Both commands are made from the same route, so they may differ only in the verb.
    for (const auto& c : cases) {
        EXPECT_EQ(windows_route_delete(c.route), c.removal) << c.route.dst.to_string();
        EXPECT_EQ(windows_route_add(c.route), c.restore) << c.route.dst.to_string();
    }

    // A gateway that is the interface's own address names its on-link route.
    const auto on_link = listed("10.8.0.0/24", "", "10.8.0.2", 259);
    EXPECT_TRUE(windows_route_names(on_link, named("10.8.0.0/24", "10.8.0.2")));
    // Another address in the same network is a real gateway and so names another route.
    EXPECT_FALSE(windows_route_names(on_link, named("10.8.0.0/24", "10.8.0.1")));
    // The same network address with /16 instead of /24 is another destination.
    EXPECT_FALSE(windows_route_names(on_link, named("10.8.0.0/16", "10.8.0.2")));
    EXPECT_FALSE(windows_route_names(on_link, named("10.8.0.5/24", "10.8.0.2")));
    const auto via = listed("203.0.113.7", "192.168.1.1", "192.168.1.50", 36);
    EXPECT_TRUE(windows_route_names(via, named("203.0.113.7", "192.168.1.1")));
    EXPECT_FALSE(windows_route_names(via, named("203.0.113.7", "192.168.1.50")));
}

// Takes one run of openvpn from begin to put_back and checks that three things agree: the undo
// worked out from the lines, the entry in the crash record, and the commands that really run. The
// fake runner answers the listing, so the same command shows the table before and after.
TEST(WindowsProgramRoutes, WhatOpenVpnLeftGoesAndWhatItTookComesBack) {
    auto runner = std::make_shared<testing::FakeRunner>();
    const std::string head = "Network Destination        Netmask          Gateway       Interface  Metric\n";
    // This row and the next are in both listings and named by no line, so they must never turn up
    // in the undo.
    const std::string loopback = "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n";
    const std::string lan = "      192.168.1.0    255.255.255.0         On-link      192.168.1.50    291\n";
    const std::string default_route = "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     35\n";
    // openvpn will try to add this one too. Its line has METRIC 5 while the table has 36; the two
    // still count as the same route.
    const std::string mine = "         10.1.0.0      255.255.0.0      192.168.1.1    192.168.1.50     36\n";
    // Must be set before begin, which takes this table as what was there before.
    runner->answer("route print -4", output(head + default_route + mine + loopback + lan));
    auto steps = testing::fake_steps(runner);
    // The record is kept within reach so that its entries can be compared below.
    steps.record = std::make_shared<CrashRecord>();
    auto changes = ProgramChanges::begin("ovpn", steps);
    for (const char* line : {
             R"(C:\WINDOWS\system32\route.exe ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1)",
             R"(C:\WINDOWS\system32\route.exe ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 5 IF 7)",
             R"(C:\WINDOWS\system32\route.exe ADD 198.51.100.0 MASK 255.255.255.0 10.8.0.1 METRIC 5 IF 17)",
             R"(C:\WINDOWS\system32\route.exe ADD 10.8.0.0 MASK 255.255.255.0 10.8.0.2)",
             R"(C:\WINDOWS\system32\route.exe ADD 192.0.2.0 MASK 255.255.255.0 10.8.0.1)",
             R"(C:\WINDOWS\system32\route.exe DELETE 192.0.2.0 MASK 255.255.255.0 10.8.0.1)",
             R"(C:\WINDOWS\system32\route.exe DELETE 0.0.0.0 MASK 0.0.0.0 192.168.1.1)",
             R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 fe80::8 store=active)",
         })
        changes->route_line(*parse_openvpn_windows_route_line(line));
    // The tunnel is up: the burst of lines is recorded whole.
    changes->record_all();

    // A crash now: what it added goes (10.1.0.0/16 was there before: its
    // add failed), the default comes back, and the record holds just that.
    using Args = std::vector<std::string>;
    const std::vector<RecordedCommand> undo = {
        {"route", Args{"delete", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1"}, {}},
        {"route", Args{"delete", "198.51.100.0", "MASK", "255.255.255.0", "10.8.0.1"}, {}},
        {"route", Args{"delete", "10.8.0.0", "MASK", "255.255.255.0", "10.8.0.2"}, {}},
        {"route", Args{"add", "0.0.0.0", "MASK", "0.0.0.0", "192.168.1.1"}, {}},
        {"netsh", Args{"interface", "ipv6", "delete", "route", "2001:db8::/32", "42", "fe80::8", "store=active"}, {}},
    };
    auto recorded = changes->recorded();
    // An ASSERT, as the value is dereferenced here and again in the replay at the end.
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->commands, undo);
    auto entries = steps.record->entries();
    // One entry holds the whole run; the eight lines did not leave an entry each.
    ASSERT_EQ(entries.size(), 1u);
    // What a replay would find is exactly what recorded() gives, with no line of the burst left
    // out.
    EXPECT_EQ(entries[0].second, *recorded);

    // Killed: its routes are still there (the tunnel's on-link), the
    // default is gone, someone else added a route meanwhile.
    runner->answer("route print -4",
                   output(head + mine + loopback + lan +
                          "      203.0.113.7  255.255.255.255      192.168.1.1    192.168.1.50     36\n"
                          "     198.51.100.0    255.255.255.0         10.8.0.1        10.8.0.2    261\n"
                          "         10.8.0.0    255.255.255.0         On-link         10.8.0.2    259\n"
                          "        192.0.2.0    255.255.255.0      192.168.1.9    192.168.1.50     36\n"));
    // Forgets the commands up to here, so that only those of put_back are compared.
    runner->take();
    changes->put_back();
    const std::vector<std::string> put_back = {
        "route delete 203.0.113.7 MASK 255.255.255.255 192.168.1.1",
        "route delete 198.51.100.0 MASK 255.255.255.0 10.8.0.1",
        "route delete 10.8.0.0 MASK 255.255.255.0 10.8.0.2",
        "route add 0.0.0.0 MASK 0.0.0.0 192.168.1.1",
        "netsh interface ipv6 delete route 2001:db8::/32 42 fe80::8 store=active",
    };
    auto ran = runner->take();
    // Only the IPv4 listing is taken out, however often it was run. Any other query would fail the
    // comparison, so the IPv6 removal is run from the netsh line alone, without a look at the IPv6
    // table.
    std::erase(ran, std::string("route print -4"));
    EXPECT_EQ(ran, put_back);
    // Once the changes are put back the entry is gone, so the next start has nothing to replay.
    EXPECT_TRUE(steps.record->entries().empty());

    // After a crash the record's replay runs the same.
    run_record_entry(*recorded, steps);
    // Nothing is erased from the log this time: a replay does not list the routes first but runs
    // the recorded commands as they are. That is why the entry must hold only changes that are
    // openvpn's own.
    EXPECT_EQ(runner->take(), put_back);
}

}  // namespace
}  // namespace qirv::vpn::in_process
