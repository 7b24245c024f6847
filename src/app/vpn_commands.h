#pragma once
// The VPN commands: connect, status, disconnect and the three preferences.
// They reach the tunnel only through the backend of the context; setters ask
// the backend first and keep a preference only once it was accepted.

#include "app/context.h"

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qirv::app {

using Ctx = std::shared_ptr<const AppContext>;
// A command's reply: its value as JSON text, or the error text.
using CommandReply = Result<std::string>;

// Store keys of the VPN preferences and the last connection.
inline constexpr std::string_view KILL_SWITCH_KEY = "kill_switch_enabled";
inline constexpr std::string_view SPLIT_POLICY_KEY = "split_policy";
inline constexpr std::string_view CONNECT_TIMEOUT_KEY = "connect_timeout_secs";
inline constexpr std::string_view LAST_SERVER_ID_KEY = "last_connected_vpn_server_id";
inline constexpr std::string_view LAST_IP_ID_KEY = "last_connected_ip_id";
inline constexpr std::string_view LAST_VPN_TYPE_KEY = "last_connected_vpn_type";

// 10..300 seconds.
std::uint64_t clamp_connect_timeout(std::uint64_t secs);
// The stored time-out: a non-negative JSON integer clamped, else 60.
std::uint64_t stored_connect_timeout(const nlohmann::json& store_object);

bool read_kill_switch_enabled(const AppContext& ctx);
vpn::SplitPolicy read_split_policy(const AppContext& ctx);

// The commands' failures they act on, as error kinds.
enum class CommandFailure {
    BadServerAddress,  // a host or port unfit for a profile or a command line
};

struct ServerAddress {
    std::string host;
    std::string port;
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// The server's `ip` text split at its last colon, both parts trimmed; the
// host must be a name (letters, digits, dots, inner hyphens) or an IP address
// and the port 1..65535 in digits, since both end up in a profile or on a
// command line.
Result<ServerAddress> split_server_address(std::string_view ip);

// The server of the stored account data with both identifiers, else the first
// with the server identifier.
Result<ServerAddress> find_selected_server(const AppContext& ctx, std::int64_t vpn_server_id, std::int64_t ip_id);

// The decrypted OpenVPN payload (itself Base64 of the template) with the
// server's address put in.
Result<vpn::VpnConfig> assemble_openvpn_profile(const AppContext& ctx, std::string_view payload,
                                                const std::string& username, const std::string& password,
                                                std::int64_t vpn_server_id, std::int64_t ip_id);

asio::awaitable<CommandReply> vpn_connect(Ctx ctx, std::int64_t vpn_server_id, std::int64_t ip_id,
                                          std::int64_t vpn_type);
asio::awaitable<CommandReply> vpn_status(Ctx ctx);
asio::awaitable<CommandReply> vpn_disconnect(Ctx ctx);
asio::awaitable<CommandReply> vpn_set_kill_switch(Ctx ctx, bool enabled);
asio::awaitable<CommandReply> vpn_set_split_policy(Ctx ctx, vpn::SplitPolicy policy);
asio::awaitable<CommandReply> vpn_get_split_policy(Ctx ctx);
asio::awaitable<CommandReply> vpn_set_connect_timeout(Ctx ctx, std::uint64_t secs);
asio::awaitable<CommandReply> vpn_get_connect_timeout(Ctx ctx);

}  // namespace qirv::app
