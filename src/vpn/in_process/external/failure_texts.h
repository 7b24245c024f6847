#pragma once
// What a failed connect of openvpn or openconnect answers. A program's lines
// carry what its server sent, whatever line it is: a failure the user sees is
// one of these texts, filled only with values of the user's own
// configuration (and vpn::could_not_resolve's, which repeats a host name
// only).

#include "vpn/resolver.h"

#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

inline constexpr std::string_view AUTHENTICATION_FAILED = "authentication failed (check credentials)";
inline constexpr std::string_view TLS_HANDSHAKE_FAILED = "TLS handshake with the server failed";

// A system's text for why a connection or a lookup failed (strerror's,
// gai_strerror's, Windows' socket errors), matched whole, as one of ours:
// "connection refused", "no route to host", "network unreachable", "timed
// out", "connection reset", "host is down", "not permitted", "name not
// found", "name lookup failed"; nothing for any other text.
std::optional<std::string_view> connect_failure_reason(std::string_view system_text);

// "could not connect to {host}:{port}: {reason}" ("[{host}]:{port}" for an
// IPv6 address), without a reason "could not connect to {host}:{port}".
std::string could_not_connect(const ServerName& server, std::optional<std::string_view> reason);

}  // namespace qirv::vpn::in_process
