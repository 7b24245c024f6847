#include "vpn/in_process/system/handed_network.h"

namespace qirv::vpn::in_process {

// openvpn and openconnect set their routes up themselves here (what openvpn
// adds is tracked by program_changes); no program hands a network over.
std::optional<HandedNetworkSystem> system_handed_network() { return std::nullopt; }

}  // namespace qirv::vpn::in_process
