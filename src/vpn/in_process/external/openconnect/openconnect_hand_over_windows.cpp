#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"

namespace qirv::vpn::in_process {

// openconnect runs its own vpnc-script-win.js here.
Result<std::optional<ScriptHook>> install_script_hook(const std::filesystem::path&) {
    return std::optional<ScriptHook>();
}

}  // namespace qirv::vpn::in_process
