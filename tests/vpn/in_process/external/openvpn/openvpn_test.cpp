// The OpenVPN pieces that need no program: the file as it is written
// (credentials last, split routes before them) and the remotes.

#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/external/openvpn/openvpn.h"

#include "runtime/runtime.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using testing::LogCapture;

TEST(OpenVpnProfile, SplitLinesThenTheCredentialsLineLast) {
    // In source each backslash is already escaped once, so the path passed in holds single
    // backslashes. The expected line has every one of them doubled, because openvpn reads a
    // backslash inside double quotes as an escape.
    const std::string creds = openvpn_credentials_line("C:\\T\\qirvvpn-ovpn-812-0\\auth.txt");
    EXPECT_EQ(creds, "auth-user-pass \"C:\\\\T\\\\qirvvpn-ovpn-812-0\\\\auth.txt\"");
    EXPECT_EQ(openvpn_profile_text({"client", "remote a"}, {"route-nopull", "route 10.0.0.0 255.0.0.0 vpn_gateway"},
                                   creds),
              "client\nremote a\nroute-nopull\nroute 10.0.0.0 255.0.0.0 vpn_gateway\n" + creds + "\n");
    // With both lists empty, the text is the credentials line and its newline alone, with no blank
    // lines where the lists would go.
    EXPECT_EQ(openvpn_profile_text({}, {}, creds), creds + "\n");
}

TEST(OpenVpnProfile, SplitRoutesByMode) {
    struct Case {
        SplitPlan plan;
        std::vector<std::string> lines;
        std::vector<std::string> log;
    };
    SplitPlan exclude;
    exclude.tunnel_by_default = true;
    exclude.bypass_v4 = testing::prefixes({"10.0.0.0/8", "192.168.1.0/24"});
    SplitPlan include_empty;
    include_empty.tunnel_by_default = false;
    SplitPlan with_v6;
    // With tunnel_by_default false the prefixes of tunnel_v4 go to vpn_gateway, after a leading
    // route-nopull. The /12 becomes the mask 255.240.0.0. The IPv6 prefix yields a warning but no
    // line.
    with_v6.tunnel_by_default = false;
    with_v6.tunnel_v4 = testing::prefixes({"10.20.0.0/16", "172.16.0.0/12"});
    with_v6.tunnel_v6 = testing::prefixes({"fd00::/8"});
    // Differs from include_empty only in tunnel_by_default, left at its default here: a plan with
    // no rules writes no line and logs nothing.
    SplitPlan nothing;
    const std::vector<Case> cases = {
        {exclude,
         {"route 10.0.0.0 255.0.0.0 net_gateway", "route 192.168.1.0 255.255.255.0 net_gateway"},
         {"INFO  VPN(ovpn): applying split (exclude mode, 2 bypass / 0 tunnel v4 route(s))"}},
        {include_empty, {"route-nopull"}, {"INFO  VPN(ovpn): applying split (include mode, 0 bypass / 0 tunnel v4 route(s))"}},
        {with_v6,
         {"route-nopull", "route 10.20.0.0 255.255.0.0 vpn_gateway", "route 172.16.0.0 255.240.0.0 vpn_gateway"},
         {"WARN  VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)",
          "INFO  VPN(ovpn): applying split (include mode, 0 bypass / 2 tunnel v4 route(s))"}},
        {nothing, {}, {}},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the comparison covers all that this one call logged and
        // nothing from the case before.
        LogCapture log;
        EXPECT_EQ(openvpn_split_lines(c.plan), c.lines);
        EXPECT_EQ(log.messages(), c.log);
    }
}

TEST(OpenVpnProfile, TheDeviceIsOursAndTheOutputUnmuted) {
    EXPECT_EQ(openvpn_own_lines("qirv-ovpn2"),
              (std::vector<std::string>{"suppress-timestamps", "mute 0", "dev qirv-ovpn2", "dev-type tun"}));
    EXPECT_EQ(openvpn_own_lines(std::nullopt), (std::vector<std::string>{"suppress-timestamps", "mute 0"}));
    // The first word decides: "dev tun" and a bare "dev" are dropped, while "device x" merely
    // starts with the same letters and stays.
    EXPECT_EQ(without_device_lines({"client", "dev tun", "device x", "remote a", "dev"}),
              (std::vector<std::string>{"client", "device x", "remote a"}));
}

TEST(OpenVpnRemotes, AddressesOfEveryRemote) {
    // Knows one name, and only with port 1195, so the port written in the profile has to reach the
    // lookup.
    struct Table final : HostResolver {
        asio::awaitable<LookupResult> resolve(std::string host_port) override {
            if (host_port == "a.example:1195")
                co_return std::vector<text::SocketAddress>{{text::IpAddress::v4(203, 0, 113, 1), 1195, 0}};
            co_return lookup_error(LookupFailure::NoSuchName);
        }
    };
    rt::Runtime rt(1);
    auto ips = rt.block_on(openvpn_server_addresses(
        OpenVpnConfig{"remote a.example 1195\nremote 192.0.2.7\nremote b.example\n", "u", "p"}, std::make_shared<Table>()));
    ASSERT_TRUE(ips) << ips.error().message;
    EXPECT_EQ(ips->addresses,
              (std::vector<text::IpAddress>{text::IpAddress::v4(203, 0, 113, 1), text::IpAddress::v4(192, 0, 2, 7)}));
}

}  // namespace
}  // namespace qirv::vpn::in_process
