#include "vpn/in_process/system/handed_network.h"

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/routing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

using testing::FakeRunner;
using testing::output;
using Lines = std::vector<std::string>;

text::IpAddress ip(const char* s) { return text::parse_ip(s).value(); }
HandedPrefix prefix(const char* s) { return parse_handed_prefix(s).value(); }

TEST(HandedPrefixes, ReadByTheirWholeForm) {
    const struct {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.0.2.9", "192.0.2.9/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"2001:db8::1/32", "2001:db8::/32"},
        {"fd00::1", "fd00::1/128"},
        {"10.0.0.0/33", nullptr},
        {"2001:db8::/129", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/+8", nullptr},
        {"10.0.0.0/08x", nullptr},
        {"10.0.0.0/8 dev eth0", nullptr},
        {"10.0.0.0/8\nroute add", nullptr},
        {"$(reboot)/8", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto p = parse_handed_prefix(c.in);
        if (!c.out)
            EXPECT_FALSE(p) << c.in;
        else
            EXPECT_EQ(p ? p->to_string() : "nothing", c.out) << c.in;
    }
}

TEST(HandedPrefixes, NetmaskLengths) {
    EXPECT_EQ(netmask_length(ip("255.255.255.0")), 24u);
    EXPECT_EQ(netmask_length(ip("0.0.0.0")), 0u);
    EXPECT_EQ(netmask_length(ip("255.255.255.255")), 32u);
    EXPECT_EQ(netmask_length(ip("255.0.255.0")), std::nullopt);
    EXPECT_EQ(netmask_length(ip("0.255.255.255")), std::nullopt);
    EXPECT_EQ(netmask_length(ip("ffff::")), std::nullopt);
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
    std::vector<std::vector<text::IpAddress>> dns_set;
    int dns_restored = 0;
    DnsStep dns = [this](const std::vector<text::IpAddress>& servers) -> std::optional<UndoAction> {
        dns_set.push_back(servers);
        return UndoAction([this] { ++dns_restored; });
    };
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
    auto out = set_up_handed_network(n, steps, nullptr, dns);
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
                                  "< route add 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route add 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route add 2001:db8:5::/64 dev qirv-occ0 proto 75",
                              }));
    ASSERT_EQ(dns_set.size(), 1u);
    // Every route step was in the crash record before it ran.
    EXPECT_EQ(record->entries().size(), 4u);

    out.undo->run();
    EXPECT_EQ(dns_restored, 1);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -force -batch -",
                                  "< route del 0.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 128.0.0.0/1 dev qirv-occ0 proto 75",
                                  "< route del 10.9.0.0/24 dev qirv-occ0 proto 75",
                                  "< route del 2001:db8:5::/64 dev qirv-occ0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 2001:db8:6::/48 via fe80::1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 192.0.2.0/24 via 192.168.7.1 dev eth0 proto 75",
                                  "ip -force -batch -",
                                  "< route del 203.0.113.5/32 via 192.168.7.1 dev eth0 proto 75",
                              }));
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(HandedNetworkSetUp, ARouteTheMachineHasAlreadyStaysAndIsNeverRemoved) {
    // Line 2 (the machine's LAN) was there: its add failed, so no removal
    // names it, and the crash record forgets it too.
    runner->answer("ip -force -batch -", output("", 1, "RTNETLINK answers: File exists\nCommand failed -:2\n"));
    auto n = network();
    n.into_tunnel = {prefix("198.51.100.0/24"), prefix("10.77.0.0/24")};
    auto out = set_up_handed_network(n, steps, nullptr, dns);
    ASSERT_TRUE(out.undo);
    EXPECT_FALSE(out.error);
    runner->take();
    for (const auto& [id, entry] : record->entries())
        for (const auto& c : entry.commands)
            EXPECT_EQ(c.input->find("10.77.0.0/24"), std::string::npos) << *c.input;
    out.undo->run();
    const auto undo = runner->take();
    EXPECT_EQ(std::count(undo.begin(), undo.end(), "< route del 10.77.0.0/24 dev qirv-occ0 proto 75"), 0);
    EXPECT_EQ(std::count(undo.begin(), undo.end(), "< route del 198.51.100.0/24 dev qirv-occ0 proto 75"), 1);
}

TEST_F(HandedNetworkSetUp, RoutesThroughAGoneDeviceAreNotRemovedButTheOthersAre) {
    auto n = network();
    n.all_v4 = true;
    n.around_tunnel = {prefix("192.0.2.0/24")};
    auto out = set_up_handed_network(n, steps, nullptr, dns);
    ASSERT_TRUE(out.undo);
    runner->take();
    device_up = false;
    out.undo->run();
    EXPECT_EQ(runner->take(), (Lines{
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
    auto out = set_up_handed_network(n, steps, nullptr, dns);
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
    out = set_up_handed_network(n, steps2, halted, dns);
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
    auto out = set_up_handed_network(n, steps, nullptr, dns);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(runner->take(), (Lines{
                                  "ip -j -4 route show default",
                                  "ip -j -6 route show default",
                                  "ip -j -4 route get 203.0.113.5",
                                  "ip -force -batch -",
                                  "< route add 198.51.100.0/24 dev qirv-occ0 proto 75",
                              }));
}

}  // namespace
}  // namespace qirv::vpn::in_process
