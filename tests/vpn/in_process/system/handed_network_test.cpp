#include "vpn/in_process/system/handed_network.h"

#include "text/ascii.h"
#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace qirv::vpn::in_process {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::output;
using testing::prefix;
using Lines = std::vector<std::string>;

text::IpAddress ip(const char* s) { return text::parse_ip(s).value(); }

// A name server is written only when it is asked through the tunnel alone.
TEST(HandedNameServers, OnlyThoseAskedThroughTheTunnelAlone) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.servers = {ip("203.0.113.5"), ip("2001:db8::5")};
    n.address4 = DeviceAddress{ip("10.8.0.2"), 24};
    n.address6 = DeviceAddress{ip("fd00:8::2"), 64};
    const std::vector<InterfaceAddress> machine = {{"eth0", ip("192.168.7.20"), 24u},
                                                   {"eth0", ip("fe80::1234"), 64u},
                                                   {"lo", ip("127.0.0.1"), 8u},
                                                   {"lo", ip("::1"), 128u}};
    const struct {
        const char* address;
        const char* refused;  // null: written
    } cases[] = {
        {"10.8.0.1", nullptr},
        {"10.77.0.9", nullptr},  // on the machine's LAN: its host route takes it into the tunnel
        {"fd00:8::1", nullptr},
        {"203.0.113.5", "the VPN server's own address"},
        {"2001:db8::5", "the VPN server's own address"},
        {"192.168.7.20", "an address of this machine"},
        {"10.8.0.2", "an address of this machine"},
        {"fd00:8::2", "an address of this machine"},
        {"127.0.0.53", "a loopback address"},
        {"::1", "an address of this machine"},
        {"169.254.1.1", "a link-local address"},
        {"fe80::1", "a link-local address"},
        {"224.0.0.251", "a multicast address"},
        {"ff02::fb", "a multicast address"},
        {"255.255.255.255", "a broadcast address"},
        {"192.168.7.255", "a broadcast address"},
        {"10.8.0.255", "a broadcast address"},
        {"0.0.0.0", "an unspecified address"},
        {"::", "an unspecified address"},
        {"::ffff:10.77.0.9", "an IPv4-mapped address"},
    };
    for (const auto& c : cases) {
        n.dns = {ip(c.address)};
        LogCapture logs;
        const auto written = tunnel_name_servers(n, machine);
        const auto messages = logs.messages();
        if (!c.refused) {
            EXPECT_EQ(written, n.dns) << c.address;
            EXPECT_TRUE(messages.empty()) << c.address;
            continue;
        }
        EXPECT_TRUE(written.empty()) << c.address;
        EXPECT_EQ(messages, Lines{fmt::format("WARN  VPN: handed-over name server {} left out: {} is not asked through "
                                              "the tunnel",
                                              ip(c.address).to_string(), c.refused)})
            << c.address;
    }
}

// The resolver reads three: each once, in order, the refused ones not counted.
TEST(HandedNameServers, AtMostThreeEachOnce) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.dns = {ip("10.8.0.1"), ip("127.0.0.1"), ip("10.8.0.1"), ip("10.77.0.9"), ip("fd00:8::1"), ip("10.8.0.3")};
    EXPECT_EQ(tunnel_name_servers(n, {}), (std::vector<text::IpAddress>{ip("10.8.0.1"), ip("10.77.0.9"), ip("fd00:8::1")}));
}

constexpr const char* DEFAULT4 =
    R"([{"dst":"default","gateway":"192.168.7.1","dev":"eth0","protocol":"dhcp","metric":100}])";
constexpr const char* DEFAULT6 = R"([{"dst":"default","gateway":"fe80::1","dev":"eth0","metric":1024}])";

class HandedNetworkSetUp : public ::testing::Test {
protected:
    HandedNetworkSetUp() {
        runner->answer("ip -j -4 route show default", output(DEFAULT4));
        runner->answer("ip -j -6 route show default", output(DEFAULT6));
        steps.record = record;
        steps.device_exists = [this](std::string_view) { return device_up; };
    }
    HandedNetwork network() const {
        HandedNetwork n;
        n.device = "qirv-occ0";
        n.servers = {ip("203.0.113.5")};
        return n;
    }
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<CrashRecord> record = std::make_shared<CrashRecord>();
    SystemSteps steps = testing::fake_steps(runner, "/usr/sbin/", "");
    bool device_up = true;
    std::vector<DnsSettings> dns_set;
    int dns_restored = 0;
    DnsStep dns = [this](const DnsSettings& settings) -> std::optional<UndoAction> {
        dns_set.push_back(settings);
        return UndoAction([this] { ++dns_restored; });
    };
    // The machine's own addresses.
    std::vector<InterfaceAddress> machine = {{"eth0", ip("192.168.7.20"), 24u}, {"lo", ip("127.0.0.1"), 8u}};
    HandedOutcome set_up(const HandedNetwork& n, const HaltCheck& halted = nullptr) {
        return set_up_handed_network(n, steps, halted, dns, machine);
    }
};

TEST_F(HandedNetworkSetUp, SetsTheDeviceServerRoutesAroundAndIntoTheTunnelThenDns) {
    auto n = network();
    n.set_up_device = true;
    n.address4 = DeviceAddress{ip("10.9.0.2"), 24};
    n.address6 = DeviceAddress{ip("fd00:9::2"), 64};
    n.mtu = 1400;
    n.all_v4 = true;
    n.into_tunnel = {prefix("10.9.0.0/24"), prefix("2001:db8:5::/64"), prefix("0.0.0.0/1")};
    n.around_tunnel = {prefix("192.0.2.0/24"), prefix("2001:db8:6::/48"), prefix("203.0.113.5/32")};
    n.dns = {ip("10.9.0.1")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< link set dev qirv-occ0 up mtu 1400",
                                  "< addr add 10.9.0.2/32 dev qirv-occ0",
                                  "< addr add fd00:9::2/64 dev qirv-occ0",
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 2001:db8:6::/48 via fe80::1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route add unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.0/24 metric 4294967295 proto 75",
                                  "< route add unreachable 2001:db8:5::/64 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route add 2001:db8:5::/64 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.9.0.1/32 dev qirv-occ0 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    EXPECT_EQ(dns_set[0].servers, std::vector<text::IpAddress>{ip("10.9.0.1")});
    // Every route step was in the crash record before it ran.
    EXPECT_EQ(record->entries().size(), 6u);

    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del 10.9.0.1/32 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route del 2001:db8:5::/64 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 10.9.0.0/24 metric 4294967295 proto 75",
                                  "< route del unreachable 2001:db8:5::/64 metric 4294967295 proto 75",
                                  "< route del unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 2001:db8:6::/48 via fe80::1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

// Each name server gets a host route into the tunnel (none of its own when
// a route into the tunnel is that already) above an unreachable one that
// outlasts the device; DNS gets those and the domains.
TEST_F(HandedNetworkSetUp, NameServersAreReachedThroughTheTunnelOnly) {
    auto n = network();
    n.into_tunnel = {prefix("198.51.100.53/32")};
    n.dns = {ip("10.77.0.9"), ip("203.0.113.5"), ip("198.51.100.53"), ip("fd00:9::53")};
    n.domains = {"corp.example"};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.53/32 metric 4294967295 proto 75",
                                  "< route add unreachable 10.77.0.9/32 metric 4294967295 proto 75",
                                  "< route add unreachable fd00:9::53/128 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.100.53/32 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.77.0.9/32 dev qirv-occ0 proto 75",
                                  "< route add fd00:9::53/128 dev qirv-occ0 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    EXPECT_EQ(dns_set[0].servers, (std::vector<text::IpAddress>{ip("10.77.0.9"), ip("198.51.100.53"), ip("fd00:9::53")}));
    EXPECT_EQ(dns_set[0].domains, Lines{"corp.example"});
    EXPECT_TRUE(dns_set[0].ipv6);

    // Once the device is gone, what keeps the name servers' queries from
    // leaving around it is put back after resolv.conf.
    device_up = false;
    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.53/32 metric 4294967295 proto 75",
                                  "< route del unreachable 10.77.0.9/32 metric 4294967295 proto 75",
                                  "< route del unreachable fd00:9::53/128 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

// openvpn opened its device anew and handed over another network: the
// destinations of both are held unreachable (in the crash record) before the
// old set comes off, until the new one is up; then only the new set is in
// the record.
TEST_F(HandedNetworkSetUp, AReplacementHoldsTheTunnelsDestinationsUntilTheNewSetIsUp) {
    auto was = network();
    was.into_tunnel = {prefix("198.51.100.0/24")};
    auto first = set_up(was);
    ASSERT_TRUE(first.undo);
    EXPECT_EQ(first.destinations, std::vector<text::IpPrefix>{prefix("198.51.100.0/24")});
    runner->take();
    auto now = network();
    now.into_tunnel = {prefix("198.51.101.0/24")};
    now.dns = {ip("10.9.0.1")};
    auto out = replace_handed_network(first.destinations, std::move(*first.undo), now, steps, dns, machine);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.destinations, (std::vector<text::IpPrefix>{prefix("198.51.101.0/24"), prefix("10.9.0.1/32")}));
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.0/24 metric 4294967294 proto 75",
                                  "< route add unreachable 198.51.101.0/24 metric 4294967294 proto 75",
                                  // the old set off: the route through the old device as well
                                  "ip -force -batch -",
                                  "< route del 198.51.100.0/24 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.0/24 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  // the new set on
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -force -batch -",
                                  "< route add 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.101.0/24 metric 4294967295 proto 75",
                                  "< route add unreachable 10.9.0.1/32 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.101.0/24 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route add 10.9.0.1/32 dev qirv-occ0 proto 75",
                                  // the hold off
                                  "ip -force -batch -",
                                  "< route del unreachable 198.51.100.0/24 metric 4294967294 proto 75",
                                  "< route del unreachable 198.51.101.0/24 metric 4294967294 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    EXPECT_EQ(dns_set[0].servers, std::vector<text::IpAddress>{ip("10.9.0.1")});
    EXPECT_EQ(record->entries().size(), 4u);
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    EXPECT_TRUE(record->entries().empty());
}

// A name server whose routes did not go in is not written; with none left,
// DNS stays as it was.
TEST_F(HandedNetworkSetUp, ANameServerWhoseRoutesDidNotGoInIsNotWritten) {
    const struct {
        const char* failed;
        std::vector<std::vector<text::IpAddress>> written;
    } cases[] = {
        {"Command failed -:1\n", {{ip("10.77.0.10")}}},
        {"Command failed -:1\nCommand failed -:2\n", {}},
    };
    for (const auto& c : cases) {
        runner->answer("ip -force -batch -", output("", 1, c.failed));
        dns_set.clear();
        auto n = network();
        n.servers.clear();
        n.into_tunnel = {prefix("198.51.100.0/24"), prefix("198.51.101.0/24"), prefix("198.51.102.0/24")};
        n.dns = {ip("10.77.0.9"), ip("10.77.0.10")};
        auto out = set_up(n);
        EXPECT_FALSE(out.error) << c.failed;
        std::vector<std::vector<text::IpAddress>> written;
        for (const auto& d : dns_set) written.push_back(d.servers);
        EXPECT_EQ(written, c.written) << c.failed;
        ASSERT_TRUE(out.undo);
        out.undo->run();
        EXPECT_TRUE(record->entries().empty());
    }
}

TEST_F(HandedNetworkSetUp, ARouteTheMachineHasAlreadyStaysAndIsNeverRemoved) {
    // Line 2 (the machine's LAN) was there: its add failed. Its removal, as
    // the routing step's, names our mark and the tunnel device, so it takes
    // only a route of ours (one a crashed run left) and never the machine's.
    runner->answer("ip -force -batch -", output("", 1, "RTNETLINK answers: File exists\nCommand failed -:2\n"));
    auto n = network();
    n.into_tunnel = {prefix("198.51.100.0/24"), prefix("10.77.0.0/24")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    runner->take();
    // The unreachable route under it is ours alone as well.
    const std::set<std::string> ours = {"route del 10.77.0.0/24 dev qirv-occ0 proto 75",
                                        "route del unreachable 10.77.0.0/24 metric 4294967295 proto 75"};
    std::set<std::string> recorded;
    for (const auto& [id, entry] : record->entries())
        for (const auto& c : entry.commands)
            for (auto line : text::split_lines(*c.input))
                if (line.find("10.77.0.0/24") != std::string_view::npos) recorded.emplace(line);
    EXPECT_EQ(recorded, ours);
    out.undo->run();
    const auto undo = runner->take();
    std::set<std::string> undone;
    for (const auto& line : undo)
        if (line.find("10.77.0.0/24") != std::string::npos) undone.insert(line.substr(2));
    EXPECT_EQ(undone, ours);
    EXPECT_EQ(std::count(undo.begin(), undo.end(), "< route del 198.51.100.0/24 dev qirv-occ0 proto 75"), 1);
}

TEST_F(HandedNetworkSetUp, RoutesThroughAGoneDeviceAreNotRemovedButTheOthersAre) {
    auto n = network();
    n.all_v4 = true;
    n.around_tunnel = {prefix("192.0.2.0/24")};
    auto out = set_up(n);
    ASSERT_TRUE(out.undo);
    runner->take();
    device_up = false;
    out.undo->run();
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del unreachable 0.0.0.0/1 metric 4294967295 proto 75",
                                  "< route del unreachable 128.0.0.0/1 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route del 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(HandedNetworkSetUp, FailsWhenNoRouteIntoTheTunnelWentInOrWhenHalted) {
    runner->answer("ip -force -batch -", output("", 1, "Command failed -:1\nCommand failed -:2\n"));
    auto n = network();
    n.servers.clear();
    n.all_v4 = true;
    auto out = set_up(n);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->rfind(std::string(TUNNEL_ROUTES_FAILED), 0), 0u) << *out.error;

    // A halt before the routes: the servers' routes that went in come off again.
    auto runner2 = std::make_shared<FakeRunner>();
    runner2->answer("ip -j -4 route show default", output(DEFAULT4));
    auto steps2 = testing::fake_steps(runner2, "/usr/sbin/", "");
    int asked = 0;
    HaltCheck halted = [&asked]() -> std::optional<std::string> {
        if (++asked > 1) return std::string("connection timed out");
        return std::nullopt;
    };
    n = network();
    n.all_v4 = true;
    n.dns = {ip("10.9.0.1")};
    out = set_up_handed_network(n, steps2, halted, dns, machine);
    EXPECT_EQ(out.error, "connection timed out");
    EXPECT_TRUE(dns_set.empty());
    ASSERT_TRUE(out.undo);
    runner2->take();
    out.undo->run();
    EXPECT_EQ(runner2->take(), (Lines{"ip -force -batch -", "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75"}));
}

TEST_F(HandedNetworkSetUp, WithoutAGatewayTheRoutesAroundAreLeftOutAndTheServerKeepsItsWay) {
    runner->answer("ip -j -4 route show default", output("[]"));
    runner->answer("ip -j -6 route show default", output("[]"));
    runner->answer("ip -j -4 route get 203.0.113.5", output(R"([{"dst":"203.0.113.5","dev":"eth0","prefsrc":"10.0.0.2"}])"));
    auto n = network();
    n.around_tunnel = {prefix("192.0.2.0/24")};
    n.into_tunnel = {prefix("198.51.100.0/24")};
    auto out = set_up(n);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -j -4 route get 203.0.113.5",
                                  "ip -force -batch -",
                                  "< route add unreachable 198.51.100.0/24 metric 4294967295 proto 75",
                                  "ip -force -batch -",
                                  "< route add 198.51.100.0/24 dev qirv-occ0 proto 75",
                              }));
}

}  // namespace
}  // namespace qirv::vpn::in_process
