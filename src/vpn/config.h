#pragma once
// Tunnel configurations: which of the four tunnel kinds to bring up and with
// what. Plain values without checks; each field is checked by the code that
// uses it. The client writes them into the connect request, the daemon reads
// them back from it.

#include "json/value.h"
#include "json/writer.h"
#include "text/ip.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qirv::vpn {

struct WgPeer {
    std::string public_key;                    // Base64 of 32 bytes
    std::optional<std::string> preshared_key;  // Base64 of 32 bytes
    text::SocketAddress endpoint;              // always an address, resolved before
    std::vector<std::string> allowed_ips;      // CIDR texts as the profile wrote them
    std::optional<std::uint16_t> persistent_keepalive;  // seconds
    friend bool operator==(const WgPeer&, const WgPeer&) = default;
};

struct WgConfig {
    std::string private_key;             // Base64 of 32 bytes
    std::vector<std::string> addresses;  // as the profile wrote them, prefix length optional
    std::vector<text::IpAddress> dns;
    std::optional<std::uint16_t> mtu;  // none: the tunnel's default
    WgPeer peer;
    friend bool operator==(const WgConfig&, const WgConfig&) = default;
};

struct SsConfig {
    std::string server;  // host name or address
    std::uint16_t server_port = 0;
    std::string method;
    std::string password;
    std::vector<text::IpAddress> dns;
    friend bool operator==(const SsConfig&, const SsConfig&) = default;
};

struct OpenVpnConfig {
    std::string config;  // the whole profile text
    std::string username;
    std::string password;
    friend bool operator==(const OpenVpnConfig&, const OpenVpnConfig&) = default;
};

struct OpenConnectConfig {
    std::string server;
    std::string port;  // kept as text, as the program takes it
    std::string username;
    std::string password;
    friend bool operator==(const OpenConnectConfig&, const OpenConnectConfig&) = default;
};

// Variant order and names as on the wire: Wireguard, Shadowsocks, OpenVpn, OpenConnect.
using VpnConfig = std::variant<WgConfig, SsConfig, OpenVpnConfig, OpenConnectConfig>;

// The variant's wire name: "Wireguard", "Shadowsocks", "OpenVpn", "OpenConnect".
std::string_view variant_name(const VpnConfig& config);

// Appends {"<variant>":{record}} with every field in declaration order,
// absent values as null.
void write_json(json::Writer& w, const VpnConfig& config);
std::string vpn_config_to_json(const VpnConfig& config);

// Reads the "config" member of a connect request's tree (repeated fields
// refused); the plain description on failure.
json::Read<VpnConfig> read_vpn_config(const json::Value& v);

}  // namespace qirv::vpn
