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

// The network openvpn's values hand over, each value read by its whole form,
// merged with the user's split plan (merge_split_plan); all of IPv4 goes
// into the tunnel when `all_v4` says so outside the plan's include mode. A
// fixed text (never quoting a value) when one cannot be used.
Result<HandedNetwork> openvpn_handed_network(const HandedValues& values, std::string_view device, bool all_v4,
                                             const SplitPlan& plan);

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
    OpenVpnRouting routing;
    SplitPlan plan;  // merged in the daemon
};

}  // namespace qirv::vpn::in_process
