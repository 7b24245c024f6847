#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/interfaces.h"

namespace qirv::vpn::in_process {

std::optional<HandedNetworkSystem> system_handed_network() {
    HandedNetworkSystem system{system_access(), override_dns, interface_addresses};
    // A device that is gone took its routes along.
    system.access.device_exists = device_exists;
    return system;
}

}  // namespace qirv::vpn::in_process
