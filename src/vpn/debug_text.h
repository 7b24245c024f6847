#pragma once
// Text forms of the status and policy records for log lines and error texts:
// `VpnStatus { state: Connected, bytes_rx: 1, ... }`, enumeration values by
// their names ("Tunnel", "Connected"), texts quoted with backslash escapes,
// optional values as None or Some(..).

#include "vpn/split_policy.h"
#include "vpn/status.h"

#include <string>
#include <string_view>

namespace qirv::vpn {

std::string_view debug_text(SplitAction action);      // "Tunnel", "Bypass"
std::string_view debug_text(ConnectionState state);   // "Disconnected", ...
std::string debug_text(const SplitRule& rule);
std::string debug_text(const SplitApp& app);
std::string debug_text(const SplitPolicy& policy);
std::string debug_text(const VpnStatus& status);

}  // namespace qirv::vpn
