#pragma once
// The probe run that learns the OpenConnect gateway's certificate pin: run
// once with a pin that matches nothing, openconnect prints the real one,
// which the real run then trusts (the first answer is trusted as it is).

#include "core/result.h"
#include "platform/child.h"
#include "runtime/time.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

// A placeholder pin that matches no certificate: the probe run fails on it
// and prints the gateway's real one.
inline constexpr std::string_view PLACEHOLDER_PIN = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The first word "pin-sha256:<digest>" of the probe's output, trailing
// quotes, apostrophes, closing parentheses, commas and full stops removed.
std::optional<std::string> parse_probe_pin(std::string_view output);

// The probe run's command, with --resolve=`resolve` ("HOST:IP") when
// given; of the environment only program_environment's, without a
// temporary folder.
platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway,
                                     const std::optional<std::string>& resolve = std::nullopt);

// Runs the probe (at most 20 s and never past `deadline`) and reads the pin.
asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       std::optional<std::string> resolve,
                                                       rt::Clock::time_point deadline);

}  // namespace qirv::vpn::in_process
