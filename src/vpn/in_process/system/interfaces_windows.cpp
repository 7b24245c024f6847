#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

// The firewall rule names the tunnel's local address; no device is needed.
std::vector<InterfaceAddress> interface_addresses() { return {}; }

bool kill_switch_needs_device() { return false; }

}  // namespace qirv::vpn::in_process
