#pragma once
// openconnect's hand-over (Linux): our script in vpnc-script's place hands
// openconnect's network over (hand_over.h) and the engine sets it up, merged
// with the user's split plan.

#include "core/result.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/split_plan.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

// The network openconnect hands over (its variables, as our script gave
// them), merged with the user's split plan. The device must be `device`.
// In the plan's exclude mode (tunnel_by_default) all of IPv4 goes into the
// tunnel (and all of IPv6 when the tunnel has an IPv6 address) unless the
// server sent include lists: then its includes and the device's own network
// do; in the include mode the plan's tunnel networks alone do. The server's
// excludes and the plan's bypass networks go around the tunnel. Every value
// is read by its whole form; the error is one of our fixed texts, never
// quoting a value.
Result<HandedNetwork> openconnect_handed_network(const HandedValues& values, std::string_view device,
                                                 const SplitPlan& plan);

// The script openconnect runs in vpnc-script's place (Linux). It sets
// nothing up: on reason=connect it hands over the reason, the device, the
// gateway, the addresses, MTU, name servers, domain and split lists, then
// "<mark> end"; on attempt-reconnect (before each try to get a lost session
// back) and reconnect (it is back) the reason alone, then "<mark> end"; on
// every other reason nothing.
std::string script_hook_text(std::string_view mark);

struct ScriptHook {
    // The options file's line: "script=/bin/sh './connect-script'", named
    // relatively to the run folder (openconnect's working folder, and so
    // that of the shell it starts) so that the shell's command line does not
    // show the folder either.
    std::string script_option;
    std::string mark;
};
// Writes the script into the run folder (Linux); nothing where openconnect's
// own script is used as it is (Windows).
Result<std::optional<ScriptHook>> install_script_hook(const std::filesystem::path& dir);

}  // namespace qirv::vpn::in_process
