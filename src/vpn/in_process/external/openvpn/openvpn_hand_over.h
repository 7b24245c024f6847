#pragma once
// openvpn's hand-over (Linux). openvpn sets no route and no DNS
// (route-noexec): at route-up it runs our script, which hands its network
// over on its standard output (hand_over.h); the engine sets it up itself,
// each change in the crash record before it is made, and nothing the server
// pushes replaces or removes a route of the machine's.

#include "core/result.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/system/handed_network.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// The network openvpn's values hand over, each value read by its whole form,
// merged with the user's split plan (merge_split_plan). Whether all of a
// family goes into the tunnel is openvpn's own word where it gives it
// (openvpn 2.7 and later hand route_redirect_gateway_ipv4 and _ipv6 over, 1
// or 2 where it redirects that family), else `push_redirects_v4`, what
// openvpn took of its push (OpenVpnPush); never in the plan's include mode.
// A fixed text (never quoting a value) when one cannot be used.
Result<HandedNetwork> openvpn_handed_network(const HandedValues& values, std::string_view device,
                                             bool push_redirects_v4, const SplitPlan& plan);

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

// The route-up script in the run folder, and the mark its lines begin with.
struct RouteUpScript {
    std::filesystem::path path;
    std::string mark;
};

// Linux: writes the script into the run folder (private); Windows: nothing
// (openvpn sets its routes itself and ProgramChanges puts them back).
Result<std::optional<RouteUpScript>> install_route_up_script(const std::filesystem::path& dir);

// What the judge reads openvpn's hand-over with (Linux).
struct OpenVpnHandOver {
    std::string mark;
    bool redirect_gateway = false;  // the profile's own
    // The profile's or ours (the plan's include mode): openvpn takes no
    // route option of the push.
    bool route_nopull = false;
    SplitPlan plan;  // merged in the daemon
};

}  // namespace qirv::vpn::in_process
