// What openvpn's output lines mean: only openvpn's own count, and on
// Windows the routes it reports reach the record of its changes.

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/external/openvpn/openvpn_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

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
        bool replaces;
    };
    const std::string auth = "authentication failed (check credentials)";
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
    const std::vector<Remote> remotes = {{"vpn.example.com", 1194}, {"backup.example.net", 443}};
    for (const auto& c : cases) {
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
    EXPECT_EQ(judge.tunnel(), (TunnelUp{text::IpAddress::v4(10, 8, 0, 2), "qirv-ovpn0"}));

    EXPECT_EQ(pushed_ifconfig_address("ifconfig 10.1.1.1 255.0.0.0"), std::nullopt);  // not pushed
}

TEST(OpenVpnOutput, WindowsRouteCommandsReachTheRecordOfChanges) {
    // openvpn prints each route command it carries out; one quoted inside a
    // pushed option or after other text is no route of its.
    auto runner = std::make_shared<testing::FakeRunner>();
    runner->answer("route print -4",
                   testing::output("0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.50 35\n"
                                   "127.0.0.0 255.0.0.0 On-link 127.0.0.1 331\n"));
    auto changes = ProgramChanges::begin("ovpn", testing::fake_steps(runner));
    OpenVpnJudge judge(std::nullopt, changes);
    for (const char* line :
         {R"(2026-12-15 22:34:49 C:\WINDOWS\system32\route.exe ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1)",
          R"(PUSH: Received control message: 'PUSH_REPLY,C:\WINDOWS\system32\route.exe ADD 1.2.3.4 MASK 255.255.255.255 192.168.1.1')",
          R"(Note: C:\WINDOWS\system32\route.exe ADD 1.2.3.5 MASK 255.255.255.255 192.168.1.1)",
          R"(C:\WINDOWS\system32\netsh.exe interface ipv6 add route 2001:db8::/32 42 fe80::8 store=active)"})
        (void)judge.judge(line);
    auto e = changes->recorded();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->commands,
              (std::vector<RecordedCommand>{
                  {"route", {"delete", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1"}, {}},
                  {"netsh", {"interface", "ipv6", "delete", "route", "2001:db8::/32", "42", "fe80::8", "store=active"}, {}}}));
    (void)judge.judge(R"(C:\WINDOWS\system32\route.exe DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1)");
    (void)judge.judge(R"(C:\WINDOWS\system32\netsh.exe interface ipv6 delete route 2001:db8::/32 42 fe80::8 store=active)");
    EXPECT_FALSE(changes->recorded());
}

}  // namespace
}  // namespace qirv::vpn::in_process
