#pragma once
// The OpenVPN program: its profile and credentials in a private run folder,
// its command line, and the supervisor that watches its output.
//
// The profile comes from outside: openvpn gets one written anew from the
// directives we accept (openvpn_profile.h), never the text as given.

#include "platform/child.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"
#include "vpn/in_process/external/openvpn/openvpn_output.h"
#include "vpn/in_process/external/openvpn/openvpn_profile.h"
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
// The addresses of every remote and then every proxy, in order, and those
// of the routes' host names: all looked up at once, counted for `account`
// (look_up_servers, which says when it fails).
asio::awaitable<Result<FoundServers>> openvpn_server_addresses(const OpenVpnConfig& config,
                                                               std::shared_ptr<HostResolver> resolver,
                                                               Account account = {});

// auth-user-pass "<path with every backslash doubled>".
std::string openvpn_credentials_line(const std::filesystem::path& auth_path);

// The file openvpn reads: the profile's canonical lines, the split plan's
// lines, then the credentials line; each ends with a line feed.
std::string openvpn_profile_text(const std::vector<std::string>& profile, const std::vector<std::string>& split,
                                 const std::string& credentials_line);

// The route lines the split plan adds to the profile where openvpn sets its
// routes itself (logs what it skips and, when there are lines, the mode).
std::vector<std::string> openvpn_split_lines(const SplitPlan& plan);

// The tunnel device openvpn is told to create: "qirv-ovpn<n>".
inline constexpr std::string_view OPENVPN_DEVICE_PREFIX = "qirv-ovpn";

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

// The system openvpn runs on in this build.
ProfileSystem this_profile_system();

// Reads the profile (its fault is the answer, before anything is made),
// puts the addresses in `found` in place of its host names (with_addresses),
// chooses the program, makes the run folder with client.ovpn and auth.txt
// (both private) and builds the command, whose environment is
// program_environment's with the run folder as the temporary folder.
// "create temp dir: ...", "write profile: ...", "write auth: ..." (the
// folder is removed again then).
Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan, const FoundServers& found);

// The supervisor task of one OpenVPN run (with a plain judge unless given);
// each network openvpn hands over, and its restarts, go to `reports`.
asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready,
                                                std::shared_ptr<OpenVpnJudge> judge = nullptr,
                                                TunnelReports reports = {});

}  // namespace qirv::vpn::in_process
