// The texts a failed connect of openvpn or openconnect answers: ours, with
// the user's own server, whatever the program's line said.

#include "vpn/in_process/external/failure_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

TEST(FailureTexts, ASystemsReasonIsOneOfOursOnlyWhenItMatchesWhole) {
    struct Case {
        std::string text;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"Connection refused", "connection refused"},
        {"No route to host", "no route to host"},
        {"Network is unreachable", "network unreachable"},
        {"Connection timed out", "timed out"},
        {"Connection reset by peer", "connection reset"},
        {"Host is down", "host is down"},
        {"Operation not permitted", "not permitted"},
        {"Permission denied", "not permitted"},
        {"Name or service not known", "name not found"},
        {"No address associated with hostname", "name not found"},
        {"Temporary failure in name resolution", "name lookup failed"},
        {"No connection could be made because the target machine actively refused it.", "connection refused"},
        {"No such host is known.", "name not found"},
        // A server's sentence, however close to a system's.
        {"Connection refused, call the help desk at 555 0100", std::nullopt},
        {"connection refused", std::nullopt},
        {"Connection refused ", std::nullopt},
        {"Password expired", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = connect_failure_reason(c.text);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.reason) << c.text;
    }
}

TEST(FailureTexts, TheServerIsNamedAsConfigured) {
    EXPECT_EQ(could_not_connect(ServerName{"vpn.example.com", 443}, "connection refused"),
              "could not connect to vpn.example.com:443: connection refused");
    EXPECT_EQ(could_not_connect(ServerName{"192.0.2.1", 8443}, std::nullopt), "could not connect to 192.0.2.1:8443");
    EXPECT_EQ(could_not_connect(ServerName{"2001:db8::1", 443}, "timed out"),
              "could not connect to [2001:db8::1]:443: timed out");
    EXPECT_EQ(could_not_resolve("vpn.example.com"), "could not resolve vpn.example.com");
}

}  // namespace
}  // namespace qirv::vpn::in_process
