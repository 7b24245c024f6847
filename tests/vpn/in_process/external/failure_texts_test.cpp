// The texts a failed connect of openvpn or openconnect answers, as the
// judges give them for the programs' lines: ours, naming the user's own
// server as configured, with a system's reason only where the program's
// text is that reason whole, whatever else a line (or a server's banner in
// its words) said.

#include "vpn/in_process/external/failure_texts.h"

#include "case_names.h"
#include "vpn/in_process/external/openconnect/openconnect_output.h"
#include "vpn/in_process/external/openvpn/openvpn_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

enum class Program { OpenVpn, OpenConnect };

struct FailureCase {
    const char* name;
    Program program;
    std::vector<std::string> lines;
    std::optional<std::string> answer;
    // openconnect's gateway as the user configured it (openvpn's profile
    // names vpn.example.com:1194).
    ServerName gateway = {"vpn.example.com", 443};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The failure the supervisor reports once the program has exited after
// `lines`: the first, unless a later one replaces it.
std::optional<std::string> reported(const FailureCase& c) {
    std::unique_ptr<LineJudge> judge;
    if (c.program == Program::OpenVpn)
        judge = std::make_unique<OpenVpnJudge>("qirv-ovpn0", nullptr, std::nullopt,
                                               std::vector<Remote>{{"vpn.example.com", 1194}});
    else
        judge = std::make_unique<OpenConnectJudge>(c.gateway);
    std::optional<std::string> failure;
    for (const auto& line : c.lines) {
        auto v = judge->judge(line, OutputStream::Err);
        if (v.failure && (!failure || v.replaces)) failure = std::move(v.failure);
    }
    return failure;
}

class FailureTexts : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTexts, AreOursWithTheConfiguredServer) { EXPECT_EQ(reported(GetParam()), GetParam().answer); }

const std::string AUTH(AUTHENTICATION_FAILED);
const std::string UNREACHABLE = "could not connect to vpn.example.com:443";

const FailureCase FAILURE_CASES[] = {
    // A system's reason, as strerror, gai_strerror or Windows word it.
    {"refused", Program::OpenConnect, {"Failed to connect to 10.77.0.2:4444: Connection refused"},
     UNREACHABLE + ": connection refused"},
    {"no_route", Program::OpenConnect, {"Failed to connect to [fd00::1]:443: No route to host"},
     UNREACHABLE + ": no route to host"},
    {"permission_denied_as_not_permitted", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:443: Permission denied"}, UNREACHABLE + ": not permitted"},
    {"name_lookup_failed", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:443: Temporary failure in name resolution"},
     UNREACHABLE + ": name lookup failed"},
    {"windows_refused", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:443: No connection could be made because the target machine actively refused "
      "it."},
     UNREACHABLE + ": connection refused"},
    {"windows_unreachable_host", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:443: A socket operation was attempted to an unreachable host."},
     UNREACHABLE + ": no route to host"},
    {"ipv6_gateway_in_brackets", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:4444: Connection timed out"}, "could not connect to [2001:db8::1]:8443: timed out",
     {"2001:db8::1", 8443}},
    // A server's words beside or in place of a system's: no reason.
    {"reason_with_more_words", Program::OpenConnect,
     {"Failed to connect to 10.77.0.1:4443: Connection refused, call the help desk at 555 0100"}, UNREACHABLE},
    {"reason_in_lower_case", Program::OpenConnect, {"Failed to connect to 10.77.0.2:443: connection refused"},
     UNREACHABLE},
    {"reason_with_a_blank_after_it", Program::OpenConnect,
     {"Failed to connect to 10.77.0.2:443: Connection refused "}, UNREACHABLE},
    {"no_systems_reason", Program::OpenConnect,
     {"Failed to connect to 10.77.0.1:4443: Password expired, call the help desk at 555 0100"}, UNREACHABLE},
    {"host_named_by_the_server", Program::OpenConnect,
     {"Failed to connect to host password-expired.call-555-0100.example"}, UNREACHABLE},
    {"lookup_names_the_configured_gateway", Program::OpenConnect,
     {"getaddrinfo failed for host 'call-555-0100.example': Name or service not known"},
     "could not resolve vpn.example.com"},
    // A refused login is what the user reads, after a banner that read like
    // a failure or before another failure.
    {"refused_login_after_a_banner_in_a_failures_words", Program::OpenConnect,
     {"Failed to connect to 10.77.0.1:4443: Connection refused", "Failed to complete authentication"}, AUTH},
    {"refused_login_before_another_failure", Program::OpenConnect,
     {"Cookie was rejected by server; exiting.", "Failed to connect to host vpn.example"}, AUTH},
    {"no_failure_of_openconnects", Program::OpenConnect, {"Login failed.", "Authentication failed."}, std::nullopt},
    {"openvpn_refused_login", Program::OpenVpn, {"AUTH: Received control message: AUTH_FAILED,Account expired"}, AUTH},
    {"openvpn_refused_login_after_a_tls_error", Program::OpenVpn,
     {"TLS Error: Password expired, call the help desk at 555 0100", "AUTH: Received control message: AUTH_FAILED"},
     AUTH},
    {"openvpn_tls_error", Program::OpenVpn,
     {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)"},
     std::string(TLS_HANDSHAKE_FAILED)},
    {"openvpn_remote_not_resolved", Program::OpenVpn,
     {"RESOLVE: Cannot resolve host address: VPN.example.com:1194 (Name or service not known)"},
     "could not resolve vpn.example.com"},
    {"openvpn_other_host_not_resolved", Program::OpenVpn,
     {"RESOLVE: Cannot resolve host address: call-555-0100.example:1194 (Name or service not known)"},
     "could not resolve the server's name"},
    {"openvpn_fatal_error", Program::OpenVpn, {"Exiting due to fatal error"}, "openvpn stopped on a fatal error"},
};

INSTANTIATE_TEST_SUITE_P(Programs, FailureTexts, ::testing::ValuesIn(FAILURE_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::vpn::in_process
