#pragma once
// The OpenConnect program: the gateway's certificate pin learned by a probe
// run, the split plan as environment variables, the password on standard
// input, and the supervisor that watches the output.

#include "platform/child.h"
#include "runtime/time.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/system/split_plan.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

class BringUpHalt;

inline constexpr const char* OPENCONNECT_BIN_ENV = "QIRVVPN_OPENCONNECT_BIN";

// A placeholder pin that matches no certificate: the probe run fails on it
// and prints the gateway's real one.
inline constexpr std::string_view PLACEHOLDER_PIN = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// An OpenConnect port text; empty or unreadable means 443.
std::uint16_t openconnect_port(std::string_view port);
// The gateway's addresses (blocking lookup).
std::vector<text::IpAddress> openconnect_server_addresses(const OpenConnectConfig& config, HostResolver& resolver);

// The server must be a host name (letters, digits, dots, hyphens not at the
// start) or an IP address, the port 1..65535 in digits: both go onto the
// program's command line. "invalid OpenConnect server '...'" /
// "invalid OpenConnect port '...'".
Result<void> check_openconnect_address(const OpenConnectConfig& config);

// "server:port" ("[addr]:port" for an IPv6 address).
std::string openconnect_gateway(const OpenConnectConfig& config);

// The split plan as CISCO_SPLIT_* variables (logs the mode).
void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan);
// One list's variables: {name}_{i}_ADDR, _MASKLEN, (IPv4) _MASK, then {name}.
void add_split_networks(platform::ChildCommand& command, std::string_view name, const std::vector<std::string>& cidrs,
                        bool v6);

bool is_openconnect_connected(std::string_view line);
std::optional<std::string> classify_openconnect_error(std::string_view line);
// The address of "Configured as <addr>, ..." or "Connected <dev> as <addr>, ...".
std::optional<text::IpAddress> openconnect_address(std::string_view line);

class OpenConnectJudge final : public LineJudge {
public:
    Verdict judge(std::string_view line) override;
    TunnelUp tunnel() const override { return tunnel_; }

private:
    TunnelUp tunnel_;
};

// The first word "pin-sha256:<digest>" of the probe's output, trailing
// quotes, apostrophes, closing parentheses, commas and full stops removed.
std::optional<std::string> parse_probe_pin(std::string_view output);

// The probe run's command; of the environment only program_environment's,
// without a temporary folder.
platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway);

// Runs the probe (at most 20 s and never past `deadline`) and reads the pin.
asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       rt::Clock::time_point deadline);

// The nine arguments of the real run.
std::vector<std::string> openconnect_run_args(const std::string& gateway, const std::string& username,
                                              const std::string& pin);

struct PreparedOpenConnect {
    platform::ChildCommand command;
    std::string password;
    UndoList cleanup;  // the run folder's removal
};

// Checks the address, makes the run folder, learns the pin and builds the
// command: the run folder its working and temporary folder, the environment
// program_environment's and the split variables. A cancelled `halt` ends the
// probe and answers CONNECTION_CANCELLED.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt = nullptr);

// The supervisor task of one OpenConnect run.
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready);

}  // namespace qirv::vpn::in_process
