#pragma once
// The probe run that learns the OpenConnect gateway's certificate pin: run
// once with a pin that matches nothing, openconnect prints the real one,
// which the real run then trusts (the first answer is trusted as it is).
// A gateway named by a host name is probed at each address found in turn,
// until one answers; the real run goes to that one.

#include "core/result.h"
#include "platform/child.h"
#include "runtime/time.h"
#include "text/ip.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/resolver.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// A placeholder pin that matches no certificate: the probe run fails on it
// and prints the gateway's real one.
inline constexpr std::string_view PLACEHOLDER_PIN = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

inline constexpr std::string_view NO_PIN_IN_PROBE = "could not determine gateway certificate pin from probe output";

// How long the whole probe may take (never past the connect's deadline),
// and how long an address with another after it has to answer: a dead
// address (dropped packets) leaves time for the next.
inline constexpr auto PROBE_LIMIT = std::chrono::seconds(20);
inline constexpr auto PROBE_ADDRESS_LIMIT = std::chrono::seconds(5);

// One address to probe the gateway at, with `resolve` ("HOST:IP", for
// openconnect's resolve option) when the server is named by a host name:
// openconnect then connects there without a lookup of its own, and the name
// still serves TLS.
struct ProbeTarget {
    text::IpAddress address;
    std::optional<std::string> resolve;
};

struct GatewayProbe {
    std::filesystem::path program;
    std::string gateway;  // the command line's "server:port"
    ServerName server;    // as configured, for the failure texts
    std::vector<ProbeTarget> targets;
};

// The pin, and the address that gave it.
struct ProbedGateway {
    std::string pin;
    ProbeTarget reached;
};

// The first word "pin-sha256:<digest>" of the probe's output, trailing
// quotes, apostrophes, closing parentheses, commas and full stops removed.
std::optional<std::string> parse_probe_pin(std::string_view output);

// Why a probe run that printed no pin got none, in our words for the
// configured `server`: could_not_connect(server, reason) when its output
// says openconnect did not reach the address (openconnect_connect_failure,
// the last such line), else NO_PIN_IN_PROBE.
std::string probe_failure(std::string_view output, const ServerName& server);

// The probe run's command, with --resolve=`resolve` ("HOST:IP") when
// given; of the environment only program_environment's, without a
// temporary folder.
platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway,
                                     const std::optional<std::string>& resolve = std::nullopt);

// Probes the targets in their order, moving on from one that gives no pin
// (probe_failure's, or no answer in time); a target with another after it
// has `per_address` at most, the whole probe PROBE_LIMIT and never past
// `deadline`. Each line of output is logged as "VPN(occ): probe <address>:
// <line>". Fails with the last target's failure, no answer as
// could_not_connect(server, "timed out"); at once with "cert-pin probe
// failed to launch: ..." when the program does not start.
asio::awaitable<Result<ProbedGateway>> probe_gateway_pin(GatewayProbe probe, rt::Clock::time_point deadline,
                                                         rt::Clock::duration per_address = PROBE_ADDRESS_LIMIT);

}  // namespace qirv::vpn::in_process
