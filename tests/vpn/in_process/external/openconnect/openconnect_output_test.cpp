// What openconnect's output lines mean: only openconnect's own count, and
// with our script its lines on standard output are the hand-over.

#include "vpn/in_process/external/openconnect/openconnect_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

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
        OpenConnectJudge judge(ServerName{"vpn.example.com", 443});
        auto v = judge.judge(c.line, c.stream);
        EXPECT_EQ(v.up, c.up) << c.line;
        EXPECT_EQ(v.failure, c.failure) << c.line;
        // A login refused after a banner that read like a failure is what
        // the user is told.
        EXPECT_EQ(v.replaces, c.failure == auth) << c.line;
    }
    EXPECT_EQ(classify_openconnect_error("Failed to connect to 10.77.0.2:4444: Connection timed out",
                                         ServerName{"2001:db8::1", 8443}),
              "could not connect to [2001:db8::1]:8443: timed out");

    OpenConnectJudge judge(ServerName{"vpn.example.com", 443});
    (void)judge.judge("Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out);
    EXPECT_EQ(judge.tunnel().address, text::IpAddress::v4(10, 10, 0, 50));
    EXPECT_EQ(openconnect_address("Connected tun0 as 10.0.0.2, using SSL"), text::IpAddress::v4(10, 0, 0, 2));
    EXPECT_EQ(openconnect_address("Configured as x, with SSL"), std::nullopt);

    // With our script, its lines on standard output are the hand-over and
    // nothing else: its end alone says up, with the network handed over;
    // the tunnel is the device named for the run.
    const std::string mark = "qirvvpn 0123abcd";
    OpenConnectJudge ours(ServerName{"vpn.example.com", 443}, mark, "qirv-occ0");
    EXPECT_FALSE(ours.judge("Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out).up);
    for (const auto* line : {"TUNDEV qirv-occ0", "VPNGATEWAY 10.77.0.2", "INTERNAL_IP4_ADDRESS 10.10.0.50"}) {
        const auto v = ours.judge(mark + " " + line, S::Out);
        EXPECT_FALSE(v.up || v.failure) << line;
    }
    // Our script's words from elsewhere are no hand-over, and the server's
    // text with the mark's words is no failure of ours either.
    EXPECT_FALSE(ours.judge(mark + " end", S::Err).up);
    EXPECT_FALSE(ours.judge("| " + mark + " end", S::Out).up);
    EXPECT_FALSE(ours.judge(mark + "e end", S::Out).up);
    EXPECT_EQ(ours.judge(mark + " Failed to complete authentication", S::Out).failure, std::nullopt);
    auto first = ours.judge(mark + " end", S::Out);
    EXPECT_TRUE(first.up);
    const auto up = ours.tunnel();
    EXPECT_EQ(up.device, "qirv-occ0");
    EXPECT_EQ(up.address, text::IpAddress::v4(10, 10, 0, 50));
    ASSERT_TRUE(first.handed);
    ASSERT_TRUE(*first.handed) << first.handed->error().message;
    EXPECT_EQ((*first.handed)->servers, (std::vector<text::IpAddress>{text::IpAddress::v4(10, 77, 0, 2)}));
    EXPECT_TRUE((*first.handed)->all_v4);
    // Each hand-over stands alone and comes with an up of its own (the
    // supervisor reports the first up only): a later one of a gateway alone
    // names no device and is refused, and the tunnel stays as it was.
    EXPECT_FALSE(ours.judge(mark + " VPNGATEWAY 10.77.0.3", S::Out).up);
    auto later = ours.judge(mark + " end", S::Out);
    ASSERT_TRUE(later.handed);
    ASSERT_FALSE(*later.handed);
    EXPECT_EQ(later.handed->error().message, "openconnect handed over a device that is not the one named for it");
    EXPECT_EQ(ours.tunnel(), up);

    // A value with a line break, refused by the script, refuses the connect.
    OpenConnectJudge broken(ServerName{"vpn.example.com", 443}, mark, "qirv-occ0");
    LineJudge::Verdict end;
    for (const auto* line : {"TUNDEV qirv-occ0", "refused VPNGATEWAY", "end"}) end = broken.judge(mark + " " + line);
    ASSERT_TRUE(end.handed);
    ASSERT_FALSE(*end.handed);
    EXPECT_EQ(end.handed->error().message,
              "openconnect's hand-over could not be used: the value of VPNGATEWAY holds a line break");
}

TEST(OpenConnectOutput, AReconnectsReasonsSayConnectingThenUpAgainWithTheNetworkInPlace) {
    // Each step: what our script hands over (its reason, then values), or
    // one of openconnect's own lines; what the judge says of it.
    using S = OutputStream;
    const std::string mark = "qirvvpn 0123abcd";
    struct Step {
        std::vector<std::string> handed;  // the hand-over's lines before its end
        const char* own;                  // else this line of openconnect's, on standard error
        bool restarting, up, network;
    };
    const std::vector<std::string> connect = {"reason connect", "TUNDEV qirv-occ0", "VPNGATEWAY 10.77.0.2",
                                              "INTERNAL_IP4_ADDRESS 10.10.0.50"};
    const Step steps[] = {
        // A tunnel that was never up is not set up again.
        {{"reason attempt-reconnect"}, nullptr, false, false, false},
        {{"reason reconnect"}, nullptr, false, false, false},
        {connect, nullptr, false, true, true},
        // The session is lost: connecting from the first try on.
        {{"reason attempt-reconnect"}, nullptr, true, false, false},
        // openconnect's own words and the server's say nothing of it.
        {{}, "Failed to reconnect to host 10.77.0.2: Connection refused", false, false, false},
        {{}, "sleep 10s, remaining timeout 60s", false, false, false},
        {{}, "Configured as 10.10.0.50, with SSL connected and DTLS disabled", false, false, false},
        {{"reason attempt-reconnect"}, nullptr, true, false, false},
        // Back: up again, the device and its network as they are, whatever
        // else the hand-over holds.
        {{"reason reconnect", "TUNDEV eth0", "INTERNAL_IP4_ADDRESS 10.10.0.99"}, nullptr, false, true, false},
        {{"reason attempt-reconnect"}, nullptr, true, false, false},
        {{"reason reconnect"}, nullptr, false, true, false},
    };
    OpenConnectJudge judge(ServerName{"vpn.example.com", 443}, mark, "qirv-occ0");
    int n = 0;
    for (const auto& step : steps) {
        ++n;
        LineJudge::Verdict v;
        if (step.own) {
            v = judge.judge(step.own, S::Err);
        } else {
            for (const auto& line : step.handed) EXPECT_FALSE(judge.judge(mark + " " + line, S::Out).up) << n;
            v = judge.judge(mark + " end", S::Out);
        }
        EXPECT_EQ(v.restarting, step.restarting) << "step " << n;
        EXPECT_EQ(v.up, step.up) << "step " << n;
        EXPECT_EQ(v.handed.has_value(), step.network) << "step " << n;
        if (v.handed) {
            EXPECT_TRUE(*v.handed) << v.handed->error().message;
        }
        EXPECT_FALSE(v.failure) << "step " << n;
    }
    EXPECT_EQ(judge.tunnel(), (TunnelUp{text::IpAddress::v4(10, 10, 0, 50), "qirv-occ0"}));

    // Without our script (Windows) nothing says a reconnect: openconnect's
    // lines alone never do.
    OpenConnectJudge plain(ServerName{"vpn.example.com", 443});
    EXPECT_TRUE(plain.judge("Configured as 10.10.0.50, with SSL connected and DTLS disabled", S::Out).up);
    for (const auto* line : {"Read error on SSL session: The TLS connection was non-properly terminated.",
                             "Failed to reconnect to host 10.77.0.2: Connection refused",
                             "sleep 10s, remaining timeout 60s", "reason attempt-reconnect"})
        EXPECT_FALSE(plain.judge(line, S::Err).restarting) << line;
}

}  // namespace
}  // namespace qirv::vpn::in_process
