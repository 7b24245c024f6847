#pragma once
// The OpenVPN program: its profile and credentials in a private run folder,
// its command line, and the supervisor that watches its output.
//
// The profile comes from outside: openvpn gets one written anew from the
// directives we accept (openvpn_profile.h), never the text as given.

#include "platform/child.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/external/openvpn_profile.h"
#include "vpn/in_process/system/program_changes.h"
#include "vpn/in_process/system/split_plan.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr const char* OPENVPN_BIN_ENV = "QIRVVPN_OPENVPN_BIN";

// The remotes of the profile as it would be written (none when it is
// refused); a missing port means 1194.
std::vector<Remote> openvpn_remotes(std::string_view profile);
// The addresses of every remote, in order; the lookups run at once on
// threads of their own, counted for `account` (look_up_servers, which says
// when it fails).
asio::awaitable<Result<std::vector<text::IpAddress>>> openvpn_server_addresses(const OpenVpnConfig& config,
                                                                               std::shared_ptr<HostResolver> resolver,
                                                                               Account account = {});

// auth-user-pass "<path with every backslash doubled>".
std::string openvpn_credentials_line(const std::filesystem::path& auth_path);

// The file openvpn reads: the profile's canonical lines, the split plan's
// lines, then the credentials line; each ends with a line feed.
std::string openvpn_profile_text(const std::vector<std::string>& profile, const std::vector<std::string>& split,
                                 const std::string& credentials_line);

// "10.0.0.0/8" -> ("10.0.0.0", "255.0.0.0"); nothing when not an IPv4 CIDR.
std::optional<std::pair<std::string, std::string>> cidr_to_route(std::string_view cidr);

// The route lines the split plan adds to the profile (logs what it skips
// and, when there are lines, the mode).
std::vector<std::string> openvpn_split_lines(const SplitPlan& plan);

// The tunnel device openvpn is told to create: "qirv-ovpn<n>".
inline constexpr std::string_view OPENVPN_DEVICE_PREFIX = "qirv-ovpn";

// openvpn's own line as printed, without the time stamp openvpn may put
// before it ("2026-12-15 22:34:49 "); the line as it is otherwise.
std::string_view openvpn_own_text(std::string_view line);

// ---- the hand-over (Linux) ----
//
// openvpn sets no route and no DNS (route-noexec): at route-up it runs our
// script, which hands its network over on its standard output (hand_over.h);
// the engine sets it up itself, each change in the crash record before it is
// made, and nothing the server pushes replaces or removes a route of the
// machine's.

// What the written profile says about the routes openvpn takes: whether
// redirect-gateway is in it, whether pushed routes count at all
// (route-nopull), and its pull-filter lines in order.
struct OpenVpnRouting {
    bool include_mode = false;  // the split plan tunnels only its networks: never all of IPv4
    bool pulls_routes = true;   // no route-nopull
    bool redirect_v4 = false;   // the profile's own redirect-gateway
    struct Filter {
        std::string action;   // accept, ignore, reject
        std::string pattern;  // matched at the start of a pushed option
    };
    std::vector<Filter> filters;
};
// From the profile's lines as written (split lines included).
OpenVpnRouting openvpn_routing(const std::vector<std::string>& lines, bool include_mode);

// Whether all of IPv4 goes into the tunnel once `pushed` (the options of
// openvpn's PUSH_REPLY lines, in order) are applied to `routing` as openvpn
// applies them: pull-filter's first match, a later redirect-gateway adding
// to an earlier one, "!ipv4" taking IPv4 out.
bool openvpn_redirects_v4(const OpenVpnRouting& routing, const std::vector<std::string>& pushed);

// The options of openvpn's "PUSH: Received control message: 'PUSH_REPLY,...'"
// line (its own text), in order; none for any other line.
std::vector<std::string_view> pushed_options(std::string_view line);

// The network openvpn's values hand over, each value read by its whole form;
// a fixed text (never quoting a value) when one cannot be used.
Result<HandedNetwork> openvpn_handed_network(const HandOver& values, std::string_view device, bool all_v4);

// The route-up script's file name in the run folder.
inline constexpr std::string_view OPENVPN_SCRIPT_NAME = "route-up.sh";

// The script: sh functions of hand_over.h, then the values (bounded loops
// over the indexed ones), then the end.
std::string openvpn_route_up_script(std::string_view mark);

// route-noexec, script-security 2, persist-tun and route-up running the
// script with /bin/sh; a path with a character other than [A-Za-z0-9/._-]
// is refused (openvpn splits the command at blanks and reads quotes and
// backslashes in it).
Result<std::vector<std::string>> openvpn_hand_over_lines(const std::filesystem::path& script);

struct OpenVpnHandOver {
    std::string mark;
    std::vector<std::string> lines;  // openvpn_hand_over_lines
    OpenVpnRouting routing;          // filled once the profile is written
};

// Linux: writes the script into the run folder (private) and answers what
// the profile gains; Windows: nothing (openvpn sets its routes itself and
// ProgramChanges puts them back).
Result<std::optional<OpenVpnHandOver>> write_openvpn_hand_over(const std::filesystem::path& dir);

// What OpenVPN's output says, from openvpn's own lines read by their whole
// form: a pushed option is printed inside a line of openvpn's and can never
// pass for one. Its lines still carry what the server chose (a TLS error's
// details, a name's lookup), so a failure is one of our texts:
//   AUTHENTICATION_FAILED       the server refused the login; replaces any
//                               failure before it
//   "could not resolve {host}"  a remote of the profile had no address (a
//                               host the profile does not name: "could not
//                               resolve the server's name")
//   TLS_HANDSHAKE_FAILED        a "TLS Error: " line
//   "openvpn stopped on a fatal error"
class OpenVpnJudge final : public LineJudge {
public:
    // `device`: the device named for this run, reported with the up;
    // `changes`: where the routes openvpn reports go (Windows);
    // `hand_over`: the lines of its mark on standard output are our script's,
    // and the up carries the network they hand over (Linux); `remotes`: the
    // profile's, whose hosts a failure may name.
    explicit OpenVpnJudge(std::optional<std::string> device = std::nullopt,
                          std::shared_ptr<ProgramChanges> changes = nullptr,
                          std::optional<OpenVpnHandOver> hand_over = std::nullopt, std::vector<Remote> remotes = {});
    using LineJudge::judge;
    Verdict judge(std::string_view line, OutputStream stream) override;
    TunnelUp tunnel() const override { return tunnel_; }
    // Not our script's lines: thousands of values, with the run's mark.
    bool logged(std::string_view line, OutputStream stream) const override;

private:
    void settle_hand_over();
    // The text for openvpn's "RESOLVE: Cannot resolve host address: ..." line.
    std::string unresolved(std::string_view rest) const;

    TunnelUp tunnel_;
    std::shared_ptr<ProgramChanges> changes_;
    std::vector<Remote> remotes_;
    std::optional<OpenVpnRouting> routing_;
    std::optional<HandOver> hand_over_;
    std::vector<std::string> pushed_;
    std::size_t pushed_bytes_ = 0;
    bool push_complete_ = true;  // the next PUSH_REPLY begins a new push
    bool up_ = false;
};

// The address of the server's pushed "ifconfig <address> <mask>" in
// openvpn's "PUSH: Received control message: 'PUSH_REPLY,...'" line (its
// own text, openvpn_own_text).
std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line);

// The lines of ours in the file openvpn reads: its output without time
// stamps, and (with a device) the tunnel device named by us instead of the
// profile's "dev" line, which `without_device_lines` takes out.
std::vector<std::string> openvpn_own_lines(const std::optional<std::string>& device);
std::vector<std::string> without_device_lines(std::vector<std::string> profile);

struct PreparedOpenVpn {
    platform::ChildCommand command;
    UndoList cleanup;  // the run folder's removal
    std::optional<std::string> device;  // the tunnel device openvpn is told to make
    std::optional<OpenVpnHandOver> hand_over;  // Linux: openvpn hands its network over
};

// The account openvpn runs as on Linux when the engine is root: a uid (and
// gid) no account has, above the ranges systems hand to containers and
// below systemd's range for foreign files, so no other process runs as it
// and openvpn can open no one's private file. It holds the run folder.
inline constexpr std::uint32_t OPENVPN_UID = 0x7ff00000;

// Linux, engine as root: hands the run folder and its two files to
// OPENVPN_UID and has the command start confined (platform/child.h); the
// folders above the run folder let it pass (platform/state_dir.h).
// "openvpn's account: ..." when an account or group has that id, or the
// folder cannot be handed over. Otherwise, and on Windows, nothing.
Result<void> confine_openvpn(platform::ChildCommand& command, const std::filesystem::path& dir);

// Reads the profile (its fault is the answer, before anything is made),
// chooses the program, makes the run folder with client.ovpn and auth.txt
// (both private) and builds the command, whose environment is
// program_environment's with the run folder as the temporary folder.
// "create temp dir: ...", "write profile: ...", "write auth: ..." (the
// folder is removed again then).
Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan);

// The supervisor task of one OpenVPN run (with a plain judge unless given).
asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready,
                                                std::shared_ptr<OpenVpnJudge> judge = nullptr);

}  // namespace qirv::vpn::in_process
