#pragma once
// The OpenVPN program: its profile and credentials in a private run folder,
// its command line, and the supervisor that watches its output.
//
// The profile comes from outside, and the program runs with the engine's
// rights: directives that would run programs, load plugins or write files
// are taken out before it is written.

#include "platform/child.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external_program.h"
#include "vpn/in_process/split_plan.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr const char* OPENVPN_BIN_ENV = "QIRVVPN_OPENVPN_BIN";

struct Remote {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Remote&, const Remote&) = default;
};
// The "remote <host> [<port>]" lines of an OpenVPN profile, in order; a port
// that is missing or no unsigned 16-bit number means 1194.
std::vector<Remote> openvpn_remotes(std::string_view profile);
// The addresses of every remote, looked up in order (blocking).
std::vector<text::IpAddress> openvpn_server_addresses(const OpenVpnConfig& config, HostResolver& resolver);

// Whether a directive of this name is taken out of a profile.
bool is_forbidden_directive(std::string_view name);

// The profile's lines without the forbidden directives and inline blocks of
// their names, and the names taken out, in order. Comments, other
// directives and inline blocks (certificates and keys) stay as they are.
struct FilteredProfile {
    std::vector<std::string> lines;
    std::vector<std::string> removed;
};
FilteredProfile filter_openvpn_profile(std::string_view profile);

// auth-user-pass "<path with every backslash doubled>".
std::string openvpn_credentials_line(const std::filesystem::path& auth_path);

// Bare auth-user-pass lines become `credentials_line` (added last when there
// is none); each line ends with a line feed.
std::string rewrite_openvpn_profile(const std::vector<std::string>& lines, const std::string& credentials_line);

// "10.0.0.0/8" -> ("10.0.0.0", "255.0.0.0"); nothing when not an IPv4 CIDR.
std::optional<std::pair<std::string, std::string>> cidr_to_route(std::string_view cidr);

// The route lines the split plan adds to the profile (logs what it skips
// and, when there are lines, the mode).
std::vector<std::string> openvpn_split_lines(const SplitPlan& plan);

// What OpenVPN's output says.
class OpenVpnJudge final : public LineJudge {
public:
    Verdict judge(std::string_view line) override;
    TunnelUp tunnel() const override { return tunnel_; }

private:
    TunnelUp tunnel_;
};

// The address of the server's pushed "ifconfig <address> <mask>" in a
// "PUSH_REPLY" line.
std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line);
// The device of a "TUN/TAP device tun0 opened" line, when it is a name the
// kernel could give.
std::optional<std::string> opened_device(std::string_view line);

struct PreparedOpenVpn {
    platform::ChildCommand command;
    UndoList cleanup;  // the run folder's removal
};

// Chooses the program, makes the run folder with client.ovpn and auth.txt
// (both private) and builds the command. "create temp dir: ...", "write
// profile: ...", "write auth: ..." (the folder is removed again then).
Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan);

// The supervisor task of one OpenVPN run.
asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready);

}  // namespace qirv::vpn::in_process
