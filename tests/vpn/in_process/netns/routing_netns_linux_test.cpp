/*
 * Installs real routes in a throwaway client namespace and asks the kernel which device it would
 * then pick for sample addresses. The usual path is to save the text of the main routing tables,
 * install from a split plan, probe, run the returned undo and compare the tables with the saved
 * text. A snapshot has to be taken after a test's own route changes and before the install, or the
 * comparison proves nothing. The namespaces are rebuilt for each test, so routes left by a failed
 * one don't reach the next.
 */
#include "vpn/in_process/system/routing.h"

#include "netns.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace qirv::vpn::in_process {
namespace {

using testing::TwoNamespaces;

class LinuxRoutingNetns : public TwoNamespaces {
protected:
    // Only the plan varies: the endpoint is a far address behind the gateway, and the tunnel
    // address is the one the fixture put on the tunnel device.
    RoutingRequest request(SplitPlan plan) {
        return RoutingRequest{tun, text::parse_ip("10.79.0.1").value(), text::parse_ip("10.66.0.2").value(),
                              std::move(plan)};
    }
};

TEST_F(LinuxRoutingNetns, FullTunnelRoutesAppearAndGoAgain) {
    const std::string before4 = table("-4");
    const std::string before6 = table("-6");
    // Proves the far addresses answer beforehand, so that a later silence can be put down to the
    // installed routes.
    ASSERT_TRUE(reachable("2001:db8:78::1"));
    ASSERT_TRUE(reachable("10.78.0.1"));
    ASSERT_EQ(route_to("10.78.0.1"), phys + " via 10.77.0.2");

    SplitPlan plan;
    plan.bypass_v4 = testing::prefixes({"10.78.0.0/16"});
    auto out = install_linux_routing(request(plan), access_in_client(), nullptr);
    // The streamed message is evaluated only when the expectation fails, so the empty error is not
    // dereferenced on success.
    EXPECT_FALSE(out.error) << out.error->message;
    auto& undo = out.undo;
    ASSERT_TRUE(undo.has_value());

    // The server stays on the physical link, everything else goes into the
    // tunnel device except the bypass network.
    EXPECT_EQ(route_to("10.79.0.1"), phys + " via 10.77.0.2");
    EXPECT_EQ(route_to("198.51.100.7"), tun);
    EXPECT_EQ(route_to("203.0.113.9"), tun);
    EXPECT_EQ(route_to("10.78.0.1"), phys + " via 10.77.0.2");
    EXPECT_TRUE(reachable("10.78.0.1"));
    // IPv6 to the far address is dropped; loopback and the link stay.
    EXPECT_EQ(route_to("2001:db8:78::1"), "no route");
    // The trailing space pins the prefix length: without it "::/1" would also match "::/128". Two
    // /1 routes beat the default route by being more specific, while the link's fd77::/64 still
    // beats them.
    EXPECT_NE(table("-6").find("blackhole ::/1 "), std::string::npos) << table("-6");
    EXPECT_NE(table("-6").find("blackhole 8000::/1 "), std::string::npos) << table("-6");
    // A single try, since repeating it would only add waiting where no answer is expected.
    EXPECT_FALSE(ping("2001:db8:78::1"));
    EXPECT_TRUE(reachable("::1"));
    EXPECT_TRUE(reachable("fd77::2"));

    undo->run();
    EXPECT_EQ(table("-4"), before4);
    EXPECT_EQ(table("-6"), before6);
    EXPECT_TRUE(reachable("2001:db8:78::1"));
    EXPECT_EQ(route_to("198.51.100.7"), phys + " via 10.77.0.2");
}

TEST_F(LinuxRoutingNetns, TunnelRulesOnlyAndARouteThatWasThereStays) {
    // The server's host route exists before the connect: it must survive.
    ASSERT_TRUE(testing::ip({"-n", client, "route", "add", "10.79.0.1/32", "via", "10.77.0.2", "dev", phys}));
    // Taken with the host route already in place, so an undo that removed it would fail the
    // comparison.
    const std::string before4 = table("-4");
    const std::string before6 = table("-6");

    SplitPlan plan;
    plan.tunnel_by_default = false;
    plan.tunnel_v4 = testing::prefixes({"10.78.0.1/32"});
    auto out = install_linux_routing(request(plan), access_in_client(), nullptr);
    EXPECT_FALSE(out.error) << out.error->message;
    auto& undo = out.undo;
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(route_to("10.78.0.1"), tun);
    EXPECT_EQ(route_to("198.51.100.7"), phys + " via 10.77.0.2");
    EXPECT_TRUE(reachable("2001:db8:78::1"));  // no blackhole in this mode
    undo->run();
    EXPECT_EQ(table("-4"), before4);
    EXPECT_EQ(table("-6"), before6);
}

TEST_F(LinuxRoutingNetns, MissingTunnelDeviceChangesNothingAndFails) {
    const std::string before4 = table("-4");
    auto req = request(SplitPlan{});
    // A name the fixture never creates.
    req.tun_name = "qrx" + id;
    auto out = install_linux_routing(req, access_in_client(), nullptr);
    EXPECT_EQ(out.error, err("could not install the tunnel's routes: no interface '" + req.tun_name + "'"));
    EXPECT_FALSE(out.undo);
    EXPECT_EQ(table("-4"), before4);
}

TEST_F(LinuxRoutingNetns, WithoutADefaultRouteTheTunnelStillGetsTheTraffic) {
    // Removes the IPv4 default only; the IPv6 one stays and is part of the second snapshot.
    ASSERT_TRUE(testing::ip({"-n", client, "route", "del", "default"}));
    const std::string before4 = table("-4");
    const std::string before6 = table("-6");
    // The server sits on the directly attached network: no route of its own.
    auto req = request(SplitPlan{});
    req.endpoint = text::parse_ip("10.77.0.2").value();
    auto out = install_linux_routing(req, access_in_client(), nullptr);
    EXPECT_FALSE(out.error) << out.error->message;
    ASSERT_TRUE(out.undo);
    EXPECT_EQ(route_to("198.51.100.7"), tun);
    // No "via" part: the address is on the link itself.
    EXPECT_EQ(route_to("10.77.0.2"), phys);
    out.undo->run();
    EXPECT_EQ(table("-4"), before4);
    EXPECT_EQ(table("-6"), before6);

    // A server behind a gateway of a more specific route keeps that way.
    ASSERT_TRUE(testing::ip({"-n", client, "route", "add", "10.79.0.0/16", "via", "10.77.0.2"}));
    const std::string with_route = table("-4");
    out = install_linux_routing(request(SplitPlan{}), access_in_client(), nullptr);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(route_to("10.79.0.1"), phys + " via 10.77.0.2");
    EXPECT_EQ(route_to("10.78.0.1"), tun);
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_EQ(table("-4"), with_route);
}

TEST_F(LinuxRoutingNetns, TwoThousandRulesGoInAndComeOffWithOneCommandEach) {
    const std::string before4 = table("-4");
    SplitPlan plan;
    for (int i = 0; i < 2000; ++i)
        plan.bypass_v4.push_back(testing::prefix("10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24"));
    const auto start = std::chrono::steady_clock::now();
    auto out = install_linux_routing(request(plan), access_in_client(), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(route_to("10.107.207.1"), phys + " via 10.77.0.2");
    // The time is printed and not checked, so a slow machine can't fail the test.
    std::cout << "2000 bypass rules installed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_EQ(table("-4"), before4);
}

TEST_F(LinuxRoutingNetns, AHaltStopsTheStepsAndTheUndoTakesWhatWentIn) {
    const std::string before4 = table("-4");
    const std::string before6 = table("-6");
    auto req = request(SplitPlan{});
    int asked = 0;
    // Halted after the server route and the two halves went in.
    req.halted = [&asked]() -> std::optional<Error> {
        // The first three calls let the install go on; the fourth returns the error that ends it.
        if (++asked <= 3) return std::nullopt;
        return err("connection timed out");
    };
    auto out = install_linux_routing(req, access_in_client(), nullptr);
    EXPECT_EQ(out.error, err("connection timed out"));
    EXPECT_EQ(route_to("198.51.100.7"), tun);
    EXPECT_EQ(table("-6"), before6);  // the blackhole never went in
    // A halted install returns both an error and an undo, unlike the missing device, where nothing
    // had been changed.
    ASSERT_TRUE(out.undo);
    out.undo->run();
    EXPECT_EQ(table("-4"), before4);
}

}  // namespace
}  // namespace qirv::vpn::in_process
