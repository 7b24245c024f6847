#pragma once
// Readers of downloaded tunnel profiles: the WireGuard INI text, the
// Shadowsocks ss:// URI and JSON object, and the choice between the forms.

#include "core/result.h"
#include "vpn/config.h"
#include "vpn/resolver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::vpn {

// The [Interface] and [Peer] sections of a WireGuard profile. Tolerant:
// unknown sections and keys and malformed lines are skipped. An endpoint given
// as a host name is looked up through `resolver` (blocking). Fails with
// "[Interface] PrivateKey missing", "[Peer] PublicKey missing",
// "[Peer] Endpoint missing" or an endpoint lookup failure.
Result<WgConfig> parse_wireguard_ini(std::string_view text, HostResolver& resolver);
Result<WgConfig> parse_wireguard_ini(std::string_view text);

// An "ss://" URI: "ss://method:password@host:port" with the user
// information in plain text or Base64, or the legacy "ss://" + Base64 of
// "method:password@host:port"; a "#" remark and a query are dropped, a query
// naming a plugin is refused. The dns list stays empty.
Result<SsConfig> parse_ss_uri(std::string_view text);
// "host:port" split at the last ":"; brackets around an IPv6 host dropped.
Result<std::pair<std::string, std::uint16_t>> parse_ss_host_port(std::string_view text);
// Base64 in the URL-safe or standard alphabet, unpadded or canonically
// padded; none when no form reads.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);
// A JSON object with "server" (or "host"), "server_port" (or "port"),
// "method", "password" and an optional "dns" list; other keys are skipped.
// Failures: "shadowsocks json: {reader's text} at line {} column {}" and
// "shadowsocks: empty server".
Result<SsConfig> parse_ss_json(std::string_view text);

// Chooses the reader by how the text starts: "ss://" or "{" are the
// Shadowsocks forms, everything else the WireGuard INI form.
Result<VpnConfig> parse_vpn_config(std::string_view text, HostResolver& resolver);
Result<VpnConfig> parse_vpn_config(std::string_view text);

}  // namespace qirv::vpn
