#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

// The firewall rule names the tunnel's local address; no device is needed.
std::vector<InterfaceAddress> interface_addresses() { return {}; }

bool kill_switch_needs_device() { return false; }

// Tunnel devices here are not named by us.
bool device_exists(std::string_view) { return false; }

std::optional<std::string> free_device_name(std::string_view) { return std::nullopt; }

}  // namespace qirv::vpn::in_process
